/*
 * Brings up a loopback SSH host and a control master connected to it, then builds a connection
 * whose commands go through that master. Start acquires these in dependency order and hands them
 * to one Impl, so a caller gets either a working Remote or an error; destruction stops the master
 * while the host still exists.
 */
#include "dravinctl/client_sim/remote.h"

#include <chrono>

#include "ssh/control_master.h"
#include "support/ssh_hosts.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"

namespace rigkit::dravinctl::client {

struct Remote::Impl {
  // Members are destroyed in reverse order, so conn and master go before the lab they depend on.
  std::unique_ptr<testing::SshLab> lab;
  std::unique_ptr<ssh::ControlMaster> master;
  std::shared_ptr<system::connection::Connection> conn;
};

Remote::Remote() : impl_(std::make_unique<Impl>()) {}

Remote::~Remote() {
  if (impl_->master) (void)impl_->master->Stop(Context::Background());
}

Result<std::unique_ptr<Remote>> Remote::Start() {
  using namespace std::chrono_literals;
  auto lab = testing::SshLab::Create();
  if (!lab) return Fail(Wrap(lab.error(), "cannot set up the loopback SSH host"));
  auto host = (*lab)->AddHost({.name = "h1"});
  if (!host) return Fail(Wrap(host.error(), "cannot start sshd"));
  std::unique_ptr<Remote> r(new Remote());
  Impl& i = *r->impl_;
  util::commander::Commander local = util::commander::LocalCommander();
  i.master = std::make_unique<ssh::ControlMaster>(
      [](const auto& fn) { fn(false); }, local, (*lab)->SshPath(), (*lab)->Dir() + "/h1.socket",
      ssh::SSHHostConfig{.User = (*lab)->LoginUser(), .Host = (*host)->Address(), .Port = (*host)->Port()}, 10);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  if (Status st = i.master->Start(ctx); !st) {
    std::string log = (*host)->Log();
    // Clearing master here makes the destructor of r skip Stop for a master that did not start.
    i.master.reset();
    return Fail(Wrapf(st.error(), "cannot start the control master (sshd log: {})", log));
  }
  auto base = system::connection::Local(local, std::make_shared<util::OsFileSystem>());
  i.conn = system::connection::Remote(base, i.master->Execer()(local), {i.master->ControlPath(), (*host)->Name()});
  i.lab = std::move(*lab);
  return r;
}

std::shared_ptr<system::connection::Connection> Remote::Connection() const { return impl_->conn; }

}  // namespace rigkit::dravinctl::client
