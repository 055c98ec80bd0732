// Times `dravin-report collect-local` with the default selection on one
// simulated host of four nodes (a master, a child aggregator and two
// leaves) and ten databases. Prints, per round, the wall time, the number
// of dravinctl runs, and the program's own CPU time apart from its child
// processes; then the medians and the share of the wall time that the
// program's own CPU time takes.
//
//   collect_local_timing REPORT_BINARY ROUNDS
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/dravinctl_world.h"

using namespace rigkit;

namespace {

struct Round {
  double wallMs = 0;
  double ownCpuMs = 0;
  std::size_t dravinctlRuns = 0;
};

// utime and stime of an exited, not yet reaped process, in milliseconds.
double ownCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // After the command: state is field 3, utime 14 and stime 15.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(f.at(11)) + std::stod(f.at(12))) * 1000.0 / ticks;  // children: f[13], f[14]
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s REPORT_BINARY ROUNDS\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const int rounds = std::atoi(argv[2]);
  auto world = testing::DravinctlWorld::Create();
  if (!world) {
    std::fprintf(stderr, "%s\n", world.error().What().c_str());
    return 1;
  }
  (void)world->AddHost("local");
  (void)world->AddNode("local", {.role = "Master", .port = 3306});
  (void)world->AddNode("local", {.role = "Aggregator", .port = 3307});
  (void)world->AddNode("local", {.role = "Leaf", .port = 3308, .availabilityGroup = 1});
  (void)world->AddNode("local", {.role = "Leaf", .port = 3309, .availabilityGroup = 1});
  for (int i = 0; i < 10; ++i) (void)world->AddDatabase("db" + std::to_string(i), 8);
  const std::string dir = world->Dir();
  const std::string cfg = dir + "/dravinctl.hcl";
  std::ofstream(cfg) << world->ConfigLine("local") << "\n";
  const std::string home = dir + "/home";
  for (const char* d : {"/config/dravin-rigkit", "/data", "/cache", "/run", "/tmp"}) {
    std::filesystem::create_directories(home + d);
  }
  std::ofstream(home + "/config/dravin-rigkit/rigkit.hcl") << "version = 1\n\nuser = \"root\"\n";

  std::vector<Round> all;
  for (int r = 0; r < rounds; ++r) {
    auto before = world->Calls();
    const std::string out = dir + "/r" + std::to_string(r) + ".tar.gz";
    auto start = std::chrono::steady_clock::now();
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", home.c_str(), 1);
      for (const auto& [k, v] : {std::pair<const char*, const char*>{"XDG_CONFIG_HOME", "/config"},
                                 {"XDG_DATA_HOME", "/data"}, {"XDG_CACHE_HOME", "/cache"},
                                 {"XDG_RUNTIME_DIR", "/run"}, {"TMPDIR", "/tmp"}}) {
        ::setenv(k, (home + v).c_str(), 1);
      }
      if (::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
      std::string sim = testing::DravinctlSimPath();
      ::execl(program.c_str(), program.c_str(), "collect-local", "--dravinctl-path", sim.c_str(),
              "--dravinctl-config-path", cfg.c_str(), "-o", out.c_str(), "--json", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    Round round;
    round.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    round.ownCpuMs = ownCpuMs(pid);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "collect-local failed (status %d)\n", status);
      return 1;
    }
    auto after = world->Calls();
    round.dravinctlRuns = after->size() - before->size();
    std::printf("round %d: wall %.0f ms, dravinctl runs %zu, own CPU %.0f ms\n", r + 1, round.wallMs,
                round.dravinctlRuns, round.ownCpuMs);
    all.push_back(round);
  }
  std::vector<double> wall, cpu;
  for (const auto& r : all) {
    wall.push_back(r.wallMs);
    cpu.push_back(r.ownCpuMs);
  }
  const double w = median(wall), c = median(cpu);
  std::printf("median wall %.0f ms, own CPU %.0f ms (%.1f%% of the wall time; goal: under 10%%), dravinctl runs %zu\n",
              w, c, 100.0 * c / w, all.front().dravinctlRuns);
  return 0;
}
