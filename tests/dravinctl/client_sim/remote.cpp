#include "dravinctl/client_sim/remote.h"

#include "support/ssh_hosts.h"
#include "util/commander/exec_cmd.h"
#include "util/shell_quote.h"

namespace rigkit::dravinctl::client {

// Each command is one `ssh` run through the lab's client configuration,
// with a remote terminal and every word quoted for the remote shell, the
// way commands reach a registered host.
struct Remote::Impl {
  std::unique_ptr<testing::SshLab> lab;
  std::string address, user;
  int port = 0;
};

Remote::Remote() : impl_(std::make_unique<Impl>()) {}
Remote::~Remote() = default;

Result<std::unique_ptr<Remote>> Remote::Start() {
  auto lab = testing::SshLab::Create();
  if (!lab) return Fail(Wrap(lab.error(), "cannot set up the loopback SSH host"));
  auto host = (*lab)->AddHost({.name = "h1"});
  if (!host) return Fail(Wrap(host.error(), "cannot start sshd"));
  std::unique_ptr<Remote> r(new Remote());
  r->impl_->address = (*host)->Address();
  r->impl_->port = (*host)->Port();
  r->impl_->user = (*lab)->LoginUser();
  r->impl_->lab = std::move(*lab);
  return r;
}

util::commander::Commander Remote::Runner() const {
  const Impl& i = *impl_;
  util::commander::Commander local = util::commander::LocalCommander();
  std::vector<std::string> ssh = {"-oBatchMode=yes", "-q", "-tt", "-p", std::to_string(i.port),
                                  "-i", i.lab->IdentityFile(), "-l", i.user, "--", i.address};
  std::string ssh_path = i.lab->SshPath();
  return [local, ssh, ssh_path](const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> full = ssh;
    full.push_back(util::ShellJoin(words));
    return local(ctx, ssh_path, full);
  };
}

}  // namespace rigkit::dravinctl::client
