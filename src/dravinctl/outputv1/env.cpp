/*
 * Prints the tool's environment settings as JSON or a table and reads the JSON form back. Format
 * writes null for an absent user record, and UnmarshalJSON treats that null as a missing key, so
 * both sides agree on absence.
 */
#include "dravinctl/outputv1/env.h"

#include "dravinctl/outputv1/json_read.h"
#include "io/output/json.h"
#include "io/output/table.h"

namespace rigkit::dravinctl::outputv1 {

namespace output = io::output;

Result<std::string> Env::Format(output::Format format) const {
  if (format == output::Format::JSON) {
    nlohmann::ordered_json j;
    j["dravinctlConfig"] = DravinctlConfig;
    j["defaultInstallDir"] = DefaultInstallDir;
    j["nodeMetadataFile"] = NodeMetadataFile;
    if (Userinfo) {
      j["userInfo"] = {{"uid", Userinfo->UID}, {"gid", Userinfo->GID}};
    } else {
      j["userInfo"] = nullptr;
    }
    j["user"] = User;
    return output::MarshalJSON(j);
  }
  if (format != output::Format::Human) return Fail(output::ErrUnsupportedFormat);
  output::TableFormatter t;
  // ToString is given a pointer, so an absent optional is passed as nullptr.
  t.Append({"dravinctlConfig", DravinctlConfig})
      .Append({"defaultInstallDir", DefaultInstallDir})
      .Append({"nodeMetadataFile", NodeMetadataFile})
      .Append({"userInfo", util::ToString(Userinfo ? &*Userinfo : nullptr)})
      .Append({"user", User});
  return t.Format(output::Format::Human);
}

Status Env::UnmarshalJSON(std::string_view data) {
  using namespace jsonread;
  auto j = Parse(data);
  if (!j) return Fail(j.error());
  if (Status st = ExpectObject(*j, "Env"); !st) return st;
  // All four reads run before the first check, so a failure can leave some fields already changed.
  for (Status st : {String(*j, "dravinctlConfig", DravinctlConfig), String(*j, "defaultInstallDir", DefaultInstallDir),
                    String(*j, "nodeMetadataFile", NodeMetadataFile), String(*j, "user", User)}) {
    if (!st) return st;
  }
  if (const json* u = Member(*j, "userInfo")) {
    if (Status st = ExpectObject(*u, "userInfo"); !st) return st;
    // A user record without uid or gid reads the missing id as 0.
    std::uint64_t uid = 0, gid = 0;
    if (Status st = Uint(*u, "uid", uid); !st) return st;
    if (Status st = Uint(*u, "gid", gid); !st) return st;
    // Checked before narrowing: 4294967296 would otherwise become 0 in 32 bits.
    if (uid > UINT32_MAX || gid > UINT32_MAX) return Fail(Error("json: userInfo id out of range"));
    Userinfo = util::UserInfo{static_cast<std::uint32_t>(uid), static_cast<std::uint32_t>(gid)};
  }
  return Ok();
}

}  // namespace rigkit::dravinctl::outputv1
