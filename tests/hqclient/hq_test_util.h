// Shared fixture pieces of the control-server client's tests: a fresh temporary tree per test program,
// the run-time log opened at every level into it, and a final check that no secret a test used (a
// password, a job key) appears anywhere in that log.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "client_globals.h"
#include "kxlog.h"
#include "test_util.h"

namespace hqtest {

class LogEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        dir_ = MakeTestDir("qbhq.");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(KXSetLogDirectory((dir_ + "/log").c_str()), 0);
        gLogLevel = 0;  // every level, so a secret at a trace level would show too
        KXLogSetStdout(false);
        InitLog();
        ASSERT_EQ(SetKXRootDir((dir_ + "/root").c_str()), 0);
        ASSERT_EQ(mkdir((dir_ + "/root").c_str(), 0755), 0);
        SetMachineIdGlobal("1700000000-00:11:22:33:44:55");
    }

    void TearDown() override
    {
        std::string log = ReadFileText(dir_ + "/log/log1.dat") + ReadFileText(dir_ + "/log/log2.dat");
        std::lock_guard<std::mutex> lock(mu_);
        for (const std::string& s : secrets_)
            EXPECT_EQ(log.find(s), std::string::npos) << "secret [" << s << "] found in the run-time log";
        if (!::testing::Test::HasFailure()) RemoveTestTree(dir_);
    }

    void NoteSecret(const std::string& s)
    {
        if (s.size() < 4) return;  // too short to search for meaningfully
        std::lock_guard<std::mutex> lock(mu_);
        secrets_.push_back(s);
    }

    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
    std::mutex mu_;
    std::vector<std::string> secrets_;
};

inline LogEnv* Env()
{
    static LogEnv* env = static_cast<LogEnv*>(::testing::AddGlobalTestEnvironment(new LogEnv));
    return env;
}

// Registers the environment before main runs.
inline LogEnv* const kEnvRegistered = Env();

// A secret unique to this process, noted for the final log check.
inline std::string Secret(const std::string& tag)
{
    std::string s = "S3cr3t-" + tag + "-" + std::to_string(getpid());
    Env()->NoteSecret(s);
    return s;
}

}  // namespace hqtest
