// The proxy variables of the environment cleared for the life of the value,
// so that a proxy set on the machine never receives a test's request; a
// test may then name a proxy stand-in of its own with a ScopedEnv inside.
#pragma once

#include "support/cloud_env.h"

namespace rigkit::testing {

class ClearedProxyEnvironment : public ScopedEnv {
 public:
  ClearedProxyEnvironment()
      : ScopedEnv({{"HTTP_PROXY", std::nullopt},
                   {"http_proxy", std::nullopt},
                   {"HTTPS_PROXY", std::nullopt},
                   {"https_proxy", std::nullopt},
                   {"ALL_PROXY", std::nullopt},
                   {"all_proxy", std::nullopt},
                   {"NO_PROXY", std::nullopt},
                   {"no_proxy", std::nullopt}}) {}
};

}  // namespace rigkit::testing
