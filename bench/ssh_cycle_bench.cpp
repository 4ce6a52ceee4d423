// What one guard cycle asks of SSH (open, the nginx check command, a second command, close),
// through our layer and through the OpenSSH client, side by side on the sandbox server.
//
//   ssh_cycle_bench [details.env] [cycles]      (details.env defaults to $VORN_SANDBOX_ENV)
//
// The OpenSSH side is one connection per cycle as well: a ControlMaster is opened, both commands
// run over it as separate sessions, and the master is told to exit. The password reaches ssh
// through SSH_ASKPASS (sshpass loses a master that puts itself in the background).
#include "ssh/session.h"

#include "support/files.h"
#include "support/sandbox_details.h"
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

using vorn::test::command_output;
using vorn::test::read_file;
using vorn::test::shell_quote;

using clock_type = std::chrono::steady_clock;
const char* const check_command = "ps aux | grep 'nginx: master process' | grep -v 'grep' | wc -l";
const char* const second_command = "echo ok";

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

bool our_cycle(const vorn::test::sandbox_details& d) {
    const vorn::ssh::open_result s = vorn::ssh::ssh_open({d.host, d.port, d.user, d.password});
    if (!s.opened) return false;
    const vorn::ssh::command_result count = s.opened->channel_exec(check_command);
    const bool counted = count.why == vorn::ssh::failure::none && !count.out.empty();
    const vorn::ssh::command_result ok = s.opened->channel_exec(second_command);
    return counted && ok.why == vorn::ssh::failure::none && ok.out == "ok\n";
}

bool openssh_cycle(const vorn::test::sandbox_details& d, const std::string& work, int cycle) {
    // A socket of its own per cycle: the previous master may still be on its way out.
    const std::string common = "-o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" + work +
                               "/known_hosts -o ControlPath=" + work + "/master-" +
                               std::to_string(cycle) + " -o PubkeyAuthentication=no -p " +
                               std::to_string(d.port) + " " + d.user + "@" + d.host;
    const std::string open = "SSH_ASKPASS=" + work +
                             "/askpass SSH_ASKPASS_REQUIRE=force ssh -f -N -o ControlMaster=yes "
                             "-o ControlPersist=no " +
                             common + " </dev/null 2>/dev/null";
    if (std::system(open.c_str()) != 0) return false;
    const std::string count =
        command_output("ssh -o ControlMaster=no " + common + " " + shell_quote(check_command));
    const std::string ok =
        command_output("ssh -o ControlMaster=no " + common + " " + shell_quote(second_command));
    std::system(("ssh -O exit " + common + " 2>/dev/null").c_str());
    return !count.empty() && ok == "ok\n";
}

void report(const char* name, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-22s min %8.2f ms   median %8.2f ms   max %8.2f ms   (%zu cycles)\n", name,
                ms.front(), ms[ms.size() / 2], ms.back(), ms.size());
}

double median(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string env_file = argc > 1 ? argv[1] : "";
    const int cycles = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    const auto details = vorn::test::read_sandbox_details(env_file);
    if (!details) {
        std::cerr << "ssh_cycle_bench: no sandbox details (give details.env or set "
                     "VORN_SANDBOX_ENV; start one with scripts/ssh_sandbox.sh)\n";
        return 2;
    }
    // Our own HOME and known_hosts, so the real ones stay untouched.
    char work_template[] = "/tmp/vorn-bench-XXXXXX";
    const char* work_dir = mkdtemp(work_template);
    if (work_dir == nullptr) return 2;
    const std::string work = work_dir;
    const vorn::test::scoped_home as_home(work);
    {
        const std::string askpass = work + "/askpass";
        std::FILE* f = std::fopen(askpass.c_str(), "w");
        if (f == nullptr) return 2;
        std::fprintf(f, "#!/bin/sh\necho %s\n", shell_quote(details->password).c_str());
        std::fclose(f);
        chmod(askpass.c_str(), 0700);
    }
    vorn::ssh::ssh_init();

    // One unmeasured round each: records the host key and warms caches on both sides.
    if (!our_cycle(*details) || !openssh_cycle(*details, work, -1)) {
        std::cerr << "ssh_cycle_bench: a warm-up cycle failed\n";
        std::filesystem::remove_all(work);
        return 1;
    }
    std::vector<double> ours;
    std::vector<double> openssh;
    int failures = 0;
    for (int i = 0; i < cycles; ++i) {
        auto start = clock_type::now();
        failures += our_cycle(*details) ? 0 : 1;
        ours.push_back(ms_since(start));
        start = clock_type::now();
        failures += openssh_cycle(*details, work, i) ? 0 : 1;
        openssh.push_back(ms_since(start));
    }
    std::printf("one guard cycle's SSH work (open, check command, echo ok, close) on %s:%d\n",
                details->host.c_str(), details->port);
    report("vorn ssh layer", ours);
    report("OpenSSH (ControlMaster)", openssh);
    std::printf("median ratio OpenSSH / vorn: %.2f\n", median(openssh) / median(ours));
    if (failures > 0) std::printf("failed cycles: %d\n", failures);
    std::filesystem::remove_all(work);
    return failures > 0 ? 1 : 0;
}
