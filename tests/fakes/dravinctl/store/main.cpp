// The simulated server's own access to backup repositories: the simulator
// hands it one request (JSON on standard input) for the location a BACKUP
// or RESTORE statement named, and it writes or reads the objects there
// through the suite's bucket code, as the server would with the CONFIG and
// CREDENTIALS it received.
//
// Request: {"op": "write"|"read", "scheme": "file"|"s3"|"gs"|"azure",
//           "location": "<path as the statement gave it>",
//           "config": "<JSON>"|null, "credentials": "<JSON>"|null,
//           "env": {"NAME": "value"}, "objects": [{"key", "data"}], "keys": [...]}
// Keys are relative to the location. A read answers {"objects": {key: data
// or null when missing}} on standard output. Failures go to standard error
// with exit code 1.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "backup/repository/backend.h"
#include "backup/repository/bucket.h"
#include "backup/stores/stores.h"
#include "util/context.h"
#include "util/error.h"

namespace {

using rigkit::Context;
using rigkit::Error;
using rigkit::Errorf;
using rigkit::Fail;
using rigkit::Result;
using rigkit::Status;
namespace repo = rigkit::backup::repository;
using Json = nlohmann::json;

std::pair<std::string, std::string> splitFirst(const std::string& location) {
  size_t slash = location.find('/');
  if (slash == std::string::npos) return {location, ""};
  return {location.substr(0, slash), location.substr(slash + 1)};
}

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Result<std::unique_ptr<repo::Bucket>> open(const Context& ctx, const Json& req) {
  const std::string scheme = text(req, "scheme");
  const std::string location = text(req, "location");
  const std::string config = text(req, "config");
  const std::string credentials = text(req, "credentials");
  Json cfg = config.empty() ? Json::object() : Json::parse(config);
  Json creds = credentials.empty() ? Json::object() : Json::parse(credentials);
  if (scheme == "file") {
    // Only a write makes the directory: a read of a backup that is not
    // there leaves the repository as it was.
    if (text(req, "op") == "write") {
      std::error_code ec;
      std::filesystem::create_directories(location, ec);
    }
    repo::BackendFile b;
    b.Dir = location;
    return b.PrefixedBucket(ctx);
  }
  auto [bucket, prefix] = splitFirst(location);
  if (scheme == "s3") {
    repo::BackendS3 b;
    b.BucketName = bucket;
    b.KeyPrefix = prefix;
    repo::ConfigS3 c;
    c.Region = text(cfg, "region");
    c.EndpointURL = text(cfg, "endpoint_url");
    c.CompatibilityMode = cfg.value("compatibility_mode", false);
    b.Config = c;
    // The default chain finds the keys the statement carried.
    if (!text(creds, "aws_access_key_id").empty()) {
      ::setenv("AWS_ACCESS_KEY_ID", text(creds, "aws_access_key_id").c_str(), 1);
      ::setenv("AWS_SECRET_ACCESS_KEY", text(creds, "aws_secret_access_key").c_str(), 1);
      if (!text(creds, "aws_session_token").empty()) {
        ::setenv("AWS_SESSION_TOKEN", text(creds, "aws_session_token").c_str(), 1);
      }
    }
    return b.PrefixedBucket(ctx);
  }
  if (scheme == "azure") {
    repo::BackendAzure b;
    b.Container = bucket;
    b.BlobPrefix = prefix;
    b.Credentials = {text(creds, "account_name"), text(creds, "account_key")};
    return b.PrefixedBucket(ctx);
  }
  if (scheme == "gs") {
    repo::BackendGS b;
    b.BucketName = bucket;
    b.Prefix = prefix;
    if (!credentials.empty()) {
      // The document the statement carried, found by the default lookup.
      char tmpl[] = "/tmp/dravinctl-store-gcs-XXXXXX";
      int fd = ::mkstemp(tmpl);
      if (fd < 0) return Fail(Error("mkstemp failed"));
      ::close(fd);
      std::ofstream(tmpl) << credentials;
      ::setenv("GOOGLE_APPLICATION_CREDENTIALS", tmpl, 1);
      auto opened = b.PrefixedBucket(ctx);
      ::unlink(tmpl);
      return opened;
    }
    return b.PrefixedBucket(ctx);
  }
  return Fail(Errorf("unknown scheme \"{}\"", scheme));
}

Result<Json> run(const Json& req) {
  const Context ctx = Context::Background();
  const Json env = req.value("env", Json::object());
  for (const auto& [k, v] : env.items()) ::setenv(k.c_str(), v.get<std::string>().c_str(), 1);
  const std::string op = text(req, "op");
  if (op == "read" && text(req, "scheme") == "file" && !std::filesystem::is_directory(text(req, "location"))) {
    // No directory, no backup: every object is missing.
    Json objects = Json::object();
    for (const auto& k : req.value("keys", Json::array())) objects[k.get<std::string>()] = nullptr;
    return Json{{"objects", objects}};
  }
  auto bucket = open(ctx, req);
  if (!bucket) return Fail(bucket.error());
  Json out = Json::object();
  if (op == "write") {
    const Json objects = req.value("objects", Json::array());
    for (const auto& o : objects) {
      if (auto st = (*bucket)->WriteAll(ctx, text(o, "key"), text(o, "data"), {}); !st) return Fail(st.error());
    }
  } else if (op == "read") {
    Json objects = Json::object();
    const Json keys = req.value("keys", Json::array());
    for (const auto& k : keys) {
      auto data = (*bucket)->ReadAll(ctx, k.get<std::string>());
      if (!data) {
        if (!repo::IsNotFound(data.error())) return Fail(data.error());
        objects[k.get<std::string>()] = nullptr;
      } else {
        objects[k.get<std::string>()] = *data;
      }
    }
    out["objects"] = objects;
  } else {
    return Fail(Errorf("unknown op \"{}\"", op));
  }
  (void)(*bucket)->Close();
  return out;
}

}  // namespace

int main() {
  rigkit::backup::stores::InstallStoreClients();
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Json req = Json::parse(input, nullptr, false);
  if (!req.is_object()) {
    std::cerr << "dravinctl-store: the request is not a JSON object\n";
    return 1;
  }
  try {
    auto r = run(req);
    if (!r) {
      std::cerr << r.error().What() << "\n";
      return 1;
    }
    std::cout << r->dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "dravinctl-store: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
