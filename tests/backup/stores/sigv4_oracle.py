# Signs the requests given on standard input with botocore and prints the
# canonical request, string to sign and signature of each. The clock is not
# read: every request carries its time, and its payload hash.
import json
import sys
from urllib.parse import quote

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

out = []
for c in json.load(sys.stdin):
    creds = Credentials(c["access"], c["secret"], c["token"] or None)
    auth = S3SigV4Auth(creds, c["service"], c["region"])
    url = c["scheme"] + "://" + c["host"] + quote(c["path"].encode("utf-8"), safe="/-_.~")
    req = AWSRequest(method=c["method"], url=url, params=[tuple(p) for p in c["query"]], data=c["body"])
    req.context["timestamp"] = c["amzdate"]
    req.headers["X-Amz-Date"] = c["amzdate"]
    req.headers["X-Amz-Content-SHA256"] = c["payload"]
    if c["token"]:
        req.headers["X-Amz-Security-Token"] = c["token"]
    cr = auth.canonical_request(req)
    sts = auth.string_to_sign(req, cr)
    out.append({"canonical_request": cr, "string_to_sign": sts, "signature": auth.signature(sts, req)})
json.dump(out, sys.stdout)
