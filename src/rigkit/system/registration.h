// The duplicate check made before a host enters the registry: a new host is
// refused when it and a registered host are both the management host, share
// a hostname, or answer with the same SSH host keys (unless both are tar
// installs configured apart from each other on one machine).
#pragma once

#include <functional>
#include <optional>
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

// What a passed duplicate check knew, for the registration that follows it:
// the registry may have changed since, so the registration checks again on
// the list it reads under the state file's lock (CheckAgain).
struct CheckedHost {
  HostPtr host;
  HostList compared;  // the registry the check compared the host with
  // The new host's fingerprint; absent when the check took none (an empty
  // registry), an error when it could not be taken (the warning was given).
  std::optional<Result<std::string>> fingerprint;
  FingerprintSource fingerprintOf;
  JSONWarningSink jsonWarnings;
};

// HostExists, keeping what the check learnt for the registration.
[[nodiscard]] Result<CheckedHost> CheckNewHost(const Context& ctx, io::Manager& io, int workers,
                                               const HostPtr& newHost, const HostList& registered,
                                               const FingerprintSource& fingerprint,
                                               const JSONWarningSink& jsonWarnings = nullptr);
[[nodiscard]] Result<CheckedHost> CheckNewHost(const Context& ctx, io::Manager& io,
                                               const util::commander::Commander& exec, int workers,
                                               const HostPtr& newHost, const HostList& registered,
                                               const JSONWarningSink& jsonWarnings = nullptr);

// Carried by the errors of CheckAgain, so a caller can tell a host found
// there from a failure to write the registry.
struct DuplicateHost {};

// The duplicate check again, on `current`, the registry as read under its
// lock: the hostname and local-host rules against every host, and the host
// keys against the hosts that entered the registry since the check, with
// the fingerprint the check took (scanning only those newcomers, so that a
// writer does not hold the lock while every host is scanned).
[[nodiscard]] Status CheckAgain(const Context& ctx, io::Manager& io, const CheckedHost& checked,
                                const HostList& current);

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
