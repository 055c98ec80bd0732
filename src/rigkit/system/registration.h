// The duplicate check made before a host enters the registry: a new host is
// refused when it and a registered host are both the management host, share
// a hostname, or answer with the same SSH host keys (unless both are tar
// installs configured apart from each other on one machine).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rigkit/system/host.h"
#include "util/channel.h"
#include "util/commander/commander.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::io {
class Manager;
}

namespace rigkit::system {

// Receives the warnings of a check run in JSON format, which keeps them off
// standard output; the default writes each as a JSON object on one line of
// standard error.
using JSONWarningSink = std::function<void(std::string_view warning)>;

// Nil when `newHost` may be registered beside `registered`.
[[nodiscard]] Status HostExists(const Context& ctx, io::Manager& io, const util::commander::Commander& exec,
                                int workers, const HostPtr& newHost, const HostList& registered,
                                const JSONWarningSink& jsonWarnings = nullptr);

// Where a check takes a host's SSH host-key fingerprint from.
using FingerprintSource = std::function<Result<std::string>(const Context& ctx, const Host& host)>;

// The same check with the fingerprints taken from `fingerprint`, for callers
// that scanned the hosts beforehand (several hosts registered in a row).
[[nodiscard]] Status HostExists(const Context& ctx, io::Manager& io, int workers, const HostPtr& newHost,
                                const HostList& registered, const FingerprintSource& fingerprint,
                                const JSONWarningSink& jsonWarnings = nullptr);

// ssh-keyscan through `exec` at the host's hostname and SSH port.
FingerprintSource KeyscanFingerprints(const util::commander::Commander& exec);

// 64 lower-case hex digits: SHA-256 over the host's keys in sorted order.
[[nodiscard]] Result<std::string> GetHostFingerprint(const Context& ctx, const util::commander::Commander& exec,
                                                     const std::string& hostname, int port);

// Standard output of `ssh-keyscan -H [-p <port>] <hostname>`.
[[nodiscard]] Result<std::string> SSHKeyscan(const Context& ctx, const util::commander::Commander& exec,
                                             const std::string& hostname, int port);

// The Base64 key field of every key line, sorted bytewise; duplicates stay.
std::vector<std::string> GetKeys(const std::string& keyscanOutput);

// Two tar installs of the server on one machine, each with its own
// directory, dravinctl and configuration.
bool isTarAndConfiguredSeparately(const Host& a, const Host& b);

// A unit's verdict: empty for "no duplicate here".
using Verdict = Status;

// Waits for the first error verdict, the executor's end or the context's.
[[nodiscard]] Status parallelCheck(const Context& ctx, io::Manager& io, const util::Channel<Verdict>& verdicts,
                                   std::stop_token finished);

}  // namespace rigkit::system
