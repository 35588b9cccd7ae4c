// SPDX-License-Identifier: GPL-2.0-or-later
// A restore larger than one send on the socket's buffer: refused whole before it is sent, its cause said.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "nft_namespace.hpp"

namespace {

// A buffer of 64 KiB: the kernel doubles the 32 KiB asked.
std::vector<std::string> small_buffer()
{
    return {"env", "LD_PRELOAD=" + preload_list(SMALL_SEND_BUFFER), "SMALL_SEND_BUFFER=32768"};
}

class SendLimit : public NetfilterNamespace {
protected:
    // velkorn-restore of a file of this many TCP entries, through the small buffer.
    run_result restore(int entries)
    {
        const std::string file = ::testing::TempDir() + "velkorn-limit-" + std::to_string(getpid());
        {
            std::ofstream out(file);
            out << save_header;
            for (int i = 0; i < entries; ++i)
                out << "tcp 10.2." << i / 250 << '.' << i % 250 + 1 << "/1000 10.1.1.1/81\n";
        }
        const run_result r = run_program("velkorn-restore", {file}, "", small_buffer());
        std::remove(file.c_str());
        return r;
    }
};

// The figure the refusal gives is true to within a tenth: a file that much smaller goes through the
// same buffer, one that much larger is refused too; neither changes the table when refused.
TEST_F(SendLimit, RestoreTooLargeForOneSendIsRefusedWholeNamingTheLimitAndWhatFits)
{
    ASSERT_EQ(run({"-A", "-t", "10.9.9.9/80", "-R", "10.1.1.1/81"}).status, 0);
    const std::string before = listing();

    const run_result refused = restore(3000);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("velkorn-restore: the table was not replaced: Message too long\n"), std::string::npos)
        << refused.err;
    const std::string said = "net.core.wmem_max (";
    const auto limit_at = refused.err.find(said);
    ASSERT_NE(limit_at, std::string::npos) << refused.err;
    const auto about = refused.err.find("about ");
    const auto fit_end = refused.err.find(" entries fit in one transaction here\n");
    ASSERT_NE(about, std::string::npos) << refused.err;
    ASSERT_NE(fit_end, std::string::npos) << refused.err;
    const long fit = std::strtol(refused.err.c_str() + about + 6, nullptr, 10);
    ASSERT_GT(fit, 100) << refused.err;
    ASSERT_LT(fit, 3000) << refused.err;
    EXPECT_EQ(listing(), before);

    const run_result larger = restore(static_cast<int>(fit * 11 / 10));
    EXPECT_EQ(larger.status, 1) << larger.err;
    EXPECT_EQ(listing(), before);
    const int smaller = static_cast<int>(fit * 9 / 10);
    const run_result fitting = restore(smaller);
    EXPECT_EQ(fitting.status, 0) << fitting.err;
    EXPECT_EQ(fitting.err, "");
    const std::string saved = run_program("velkorn-save", {}).out;
    std::size_t lines = 0;
    for (std::size_t at = saved.find("\ntcp "); at != std::string::npos; at = saved.find("\ntcp ", at + 1))
        ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(smaller));
}

} // namespace
