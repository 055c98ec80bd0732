# For each request given on standard input (bucket, key, region, method),
# prints the URL that botocore's own S3 client sends it to, and the
# canonical request, string to sign and signature that botocore's signer
# gives for that URL with the request's time and payload hash. Nothing is
# sent: the client's request is taken before it leaves.
import json
import sys

import botocore.session
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest, AWSResponse
from botocore.credentials import Credentials


class Captured(Exception):
    pass


def botocore_url(client, bucket, key):
    seen = {}

    def before_send(request, **kwargs):
        seen["url"] = request.url
        raise Captured()

    client.meta.events.register("before-send.s3", before_send)
    try:
        if key:
            client.get_object(Bucket=bucket, Key=key)
        else:
            client.list_objects_v2(Bucket=bucket)
    except Captured:
        pass
    finally:
        client.meta.events.unregister("before-send.s3", before_send)
    # The address only: the client's own query (such as encoding-type) is
    # not the request's.
    return seen["url"].split("?")[0]


out = []
session = botocore.session.get_session()
for c in json.load(sys.stdin):
    client = session.create_client(
        "s3", region_name=c["region"], aws_access_key_id=c["access"], aws_secret_access_key=c["secret"]
    )
    url = botocore_url(client, c["bucket"], c["key"])
    creds = Credentials(c["access"], c["secret"], None)
    auth = S3SigV4Auth(creds, "s3", c["region"])
    req = AWSRequest(method=c["method"], url=url, params=[tuple(p) for p in c["query"]], data="")
    req.context["timestamp"] = c["amzdate"]
    req.headers["X-Amz-Date"] = c["amzdate"]
    req.headers["X-Amz-Content-SHA256"] = c["payload"]
    cr = auth.canonical_request(req)
    sts = auth.string_to_sign(req, cr)
    out.append({"url": url, "canonical_request": cr, "string_to_sign": sts, "signature": auth.signature(sts, req)})
json.dump(out, sys.stdout)
