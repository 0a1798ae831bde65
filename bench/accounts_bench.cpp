// The cost of a repeated login (answered from the verification cache) against a table of 1,000
// accounts, beside the one full Argon2id verification that the cache saves.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "accounts/u_users.h"
#include "config/u_data.h"

namespace
{
    constexpr int Accounts = 1000;
    const std::string Target = "user" + std::to_string(Accounts - 1); // the last one: the longest walk
    const std::string Password = "correct horse battery staple";

    // Builds the table once: 999 accounts hashed cheaply (their cost does not matter here), the
    // target account at the real cost, and one successful login that fills its cache entry.
    struct Table
    {
        Table()
        {
            std::string pattern = (std::filesystem::temp_directory_path() / "quillfen-bench-XXXXXX").string();
            folder = mkdtemp(pattern.data());
            setenv("HOME", folder.c_str(), 1);
            setenv("XDG_DATA_HOME", folder.c_str(), 1);
            SettingsInit();
            SetMainpath(folder.string() + "/");
            UsersInit();
            UsersSetHashCost(1, 8192);
            for (int i = 0; i < Accounts - 1; ++i)
            {
                TUserData u;
                u.user = "user" + std::to_string(i);
                u.virtualdir = "music=/srv/music/;";
                UsersAdd(u, "password " + std::to_string(i));
            }
            UsersSetDefaultHashCost();
            TUserData target;
            target.user = Target;
            UsersAdd(target, Password);
            hash = UsersGet(Accounts - 1).pass;
            if (UsersGetByLogin(Target, Password).user != Target) std::abort();
        }
        ~Table()
        {
            UsersFree();
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
        std::filesystem::path folder;
        std::string hash;
    };

    Table &table()
    {
        static Table t;
        return t;
    }

    void CachedLogin(benchmark::State &state)
    {
        table();
        for (auto _ : state)
        {
            TUserData u = UsersGetByLogin(Target, Password);
            benchmark::DoNotOptimize(u);
        }
    }
    BENCHMARK(CachedLogin);

    void FullVerification(benchmark::State &state)
    {
        const std::string hash = table().hash;
        for (auto _ : state)
        {
            bool ok = UsersPasswordMatches(Password, hash);
            benchmark::DoNotOptimize(ok);
        }
    }
    BENCHMARK(FullVerification)->Unit(benchmark::kMillisecond)->MinTime(2.0);
} // namespace

BENCHMARK_MAIN();
