// SPDX-License-Identifier: GPL-2.0-or-later
// Faults of the kernel's side made at will: a lay the kernel refuses, and what the store must make
// of it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nft_namespace.hpp"

namespace {

class KernelFaults : public NetfilterNamespace {
protected:
    void TearDown() override
    {
        NetfilterNamespace::TearDown();
        for (const std::string &file : files)
            std::filesystem::remove(file);
    }

    // A saved table of this many TCP entries, in a temporary file.
    std::string saved_table(int entries)
    {
        const std::string file =
            ::testing::TempDir() + "velkorn-faults-" + std::to_string(getpid()) + "-" + std::to_string(files.size());
        files.push_back(file);
        std::ofstream out(file);
        out << save_header;
        for (int i = 0; i < entries; ++i)
            out << "tcp 10.2." << i / 250 << '.' << i % 250 + 1 << "/1000 10.1.1.1/81\n";
        return file;
    }

    std::vector<std::string> files;
};

// A keeper whose send buffer is too small for its boot file's one transaction: the lay is refused,
// so the start fails with the cause, and no table is left behind.
TEST_F(KernelFaults, KeeperWhoseLayIsRefusedExitsWithTheCauseAndLeavesNoTable)
{
    const std::string file = saved_table(3000);
    EXPECT_FALSE(start_keeper({"--forwards", file},
                              {"env", "LD_PRELOAD=" + preload_list(SMALL_SEND_BUFFER), "SMALL_SEND_BUFFER=32768"}))
        << keeper_log();
    EXPECT_EQ(ended_status, 1) << keeper_log();
    EXPECT_NE(keeper_log().find("velkornd: cannot lay the forwards: Message too long\n"), std::string::npos)
        << keeper_log();
    EXPECT_EQ(keeper_log().find("laid "), std::string::npos) << keeper_log();
    EXPECT_EQ(shell("nft list tables"), "");
}

} // namespace
