// The files the driver reads while an operation runs are opened
// close-on-exec: a program the daemon starts meanwhile does not inherit
// them. Each file is a named pipe, so that the reader holds it open until
// the test has started its child and then lets the reader finish.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "OpsTestEnv.h"
#include "bios_info/user_info.h"
#include "harness/InheritedFds.h"
#include "vxbio_db.h"

namespace {

// Opens the writing end of the pipe once a reader holds it open, waiting
// at most 30 s (a reader that never comes fails the test, not hangs it).
int openWriter(const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO || std::chrono::steady_clock::now() >= deadline) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(InheritedDescriptors, FilesReadDuringAnOperationAreNotInheritedByAChild)
{
    opstest::TempDir tmp("vxbio-fds");
    const std::string path = tmp.path + "/file";
    const struct {
        const char* what;
        std::function<void()> read;  // reads `path` to its end
        std::function<void()> reset;
        bool inherited;
    } cases[] = {
        // The check's own proof: a descriptor opened without close-on-exec.
        {"a file opened without close-on-exec",
         [&] {
             FILE* f = std::fopen(path.c_str(), "r");
             ASSERT_NE(f, nullptr);
             while (std::fgetc(f) != EOF) {
             }
             std::fclose(f);
         },
         [] {}, true},
        {"the BIOS user table",
         [&] {
             bios_info_set_path(path.c_str());
             _USER_INFO records[10];
             size_t count = 0;
             EXPECT_EQ(get_bios_user_info(records, &count), 0);
         },
         [] { bios_info_set_path(nullptr); }, false},
        {"the system's users",
         [&] {
             vxbio_db_set_passwd_path(path.c_str());
             size_t count = 0;
             EXPECT_EQ(vxbio_get_possible_uids(nullptr, &count), 0u);
         },
         [] { vxbio_db_set_passwd_path(nullptr); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        std::thread reader(c.read);
        const int writer = openWriter(path);
        EXPECT_GE(writer, 0) << "no reader opened " << path;
        // The test's writing end and the reader's descriptor.
        const bool held = writer >= 0 && inheritedfds::WaitUntilHeld(path, 2);
        EXPECT_TRUE(held) << "the reader does not hold " << path;
        const inheritedfds::Listing child = held ? inheritedfds::ChildsDescriptors() : inheritedfds::Listing{};
        // End of file: the reader finishes.
        if (writer >= 0) close(writer);
        reader.join();
        c.reset();
        unlink(path.c_str());
        if (!held) continue;
        ASSERT_TRUE(child.ok) << child.error;
        EXPECT_EQ(child.has(path), c.inherited) << path << " among the child's descriptors:\n" << child.text();
    }
}

}  // namespace
