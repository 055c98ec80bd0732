// A host that stops answering after its SSH master is up: nothing on the
// connection fails, so only the master's keep-alives (60 s, five missed)
// end the session. The run then names the host and finishes the others'
// work. Minutes long by design, hence a program of its own, labelled slow.
#include "e2e/env/host_fault.h"

namespace rigkit::e2e::env {
namespace {

TEST_F(HostFaultE2E, HostFrozenUnderAnEstablishedMasterIsNamedOnceItsKeepAlivesRunOut) {
  ASSERT_TRUE(lab_->World().AddFault({.host = "host2", .subcommand = "list-nodes", .delayMs = 5000}));
  auto cmd = Start();
  ASSERT_TRUE(cmd->Start());
  ASSERT_TRUE(WaitUntilListing("host2")) << err_->Contents();
  ASSERT_TRUE(lab_->SshHosts()[1]->Freeze());
  ExpectHostNamedAndRunDone(cmd->Wait().code, "host2");
  ASSERT_TRUE(lab_->SshHosts()[1]->Stop());
}

}  // namespace
}  // namespace rigkit::e2e::env
