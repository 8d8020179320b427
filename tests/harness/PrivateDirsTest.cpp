// privatedirs::mountEmpty (PrivateDirs.h), in a child process with a mount
// namespace of its own: the directories it makes private stay the
// namespace's own while the machine's directories at the same places change.
// Two of them under a scratch folder, one the machine has and one it has
// not; once the child has written in both, the parent removes the machine's
// one and makes it again, and makes and removes the other. The child still
// has its own tmpfs on both with what it wrote there, and nothing it wrote
// reaches the machine.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "harness/PrivateDirs.h"
#include "util/TestTmp.h"

namespace {

constexpr const char* kSource = "vxbio-pdirs-test";

// The file system type and source of the last mount at `path`, "" if none.
std::string mountedAt(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, last;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        const size_t dash = line.find(" - ");
        if (point == path && dash != std::string::npos) {
            std::istringstream rest(line.substr(dash + 3));
            std::string type, source;
            rest >> type >> source;
            last = type + " " + source;
        }
    }
    return last;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits up to 30 s for one byte on fd.
bool readByte(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    return poll(&p, 1, 30000) == 1 && read(fd, &c, 1) == 1;
}

// The child: its own namespace, the private directories, a file written in
// each; then, once the parent has changed the machine's side, the checks.
// What fails goes to `report`; the exit status is 0 when nothing did.
[[noreturn]] void child(const std::string& machine, int ready, int go, int report) {
    auto fail = [report](const std::string& what) {
        const std::string line = what + "\n";
        (void)!write(report, line.data(), line.size());
    };
    const std::string dirs[] = {machine + "/existing", machine + "/missing"};
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail(std::string("a private mount namespace: ") + std::strerror(errno));
        _exit(2);
    }
    const std::string error = privatedirs::mountEmpty({dirs[0], dirs[1]}, kSource);
    if (!error.empty()) {
        fail("mountEmpty: " + error);
        _exit(2);
    }
    for (const std::string& d : dirs) std::ofstream(d + "/mine") << d;
    if (write(ready, "r", 1) != 1 || !readByte(go)) _exit(2);
    bool ok = true;
    for (const std::string& d : dirs) {
        if (mountedAt(d) != std::string("tmpfs ") + kSource) {
            fail(d + " is no longer the namespace's own tmpfs (mounted there: " + mountedAt(d) + ")");
            ok = false;
        }
        if (readFile(d + "/mine") != d) {
            fail("what the child wrote in " + d + " is gone");
            ok = false;
        }
    }
    _exit(ok ? 0 : 1);
}

TEST(PrivateDirs, StayTheNamespacesOwnWhileTheMachinesDirectoriesChange) {
    std::string base = testtmp::dirTemplate("vxbio-pdirs");
    ASSERT_NE(mkdtemp(&base[0]), nullptr);
    const std::string machine = base + "/machine";
    ASSERT_TRUE(std::filesystem::create_directories(machine + "/existing"));
    int ready[2], go[2], report[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child(machine, ready[1], go[0], report[1]);
    close(ready[1]);
    close(go[0]);
    close(report[1]);

    const bool started = readByte(ready[0]);
    if (started) {
        EXPECT_TRUE(std::filesystem::is_empty(machine + "/existing")) << "what the child wrote reached the machine";
        EXPECT_FALSE(std::filesystem::exists(machine + "/missing")) << "the child made a directory on the machine";
        // The machine's side of both directories changes under the namespace.
        EXPECT_EQ(rmdir((machine + "/existing").c_str()), 0);
        EXPECT_EQ(mkdir((machine + "/existing").c_str(), 0755), 0);
        EXPECT_EQ(mkdir((machine + "/missing").c_str(), 0755), 0);
        EXPECT_EQ(rmdir((machine + "/missing").c_str()), 0);
        EXPECT_EQ(write(go[1], "g", 1), 1);
    }
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string reported;
    char buf[512];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) reported.append(buf, static_cast<size_t>(n));
    close(ready[0]);
    close(report[0]);
    EXPECT_TRUE(started) << "the child did not make its private directories: " << reported;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << reported;
    EXPECT_TRUE(std::filesystem::is_empty(machine + "/existing")) << "what the child wrote reached the machine";
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

}  // namespace
