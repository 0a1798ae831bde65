// Linked into every GoogleTest program: a test that changes the environment (HOME, XDG_DATA_HOME,
// TZ, TMPDIR, ...) must put it back before it ends (ScopedEnv does), or it fails here, named, instead
// of quietly changing the world of the tests that run after it in the same process.

#include <map>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace
{
    std::map<std::string, std::string> environment()
    {
        std::map<std::string, std::string> variables;
        for (char **entry = ::environ; *entry != nullptr; ++entry)
        {
            const std::string text = *entry;
            const std::size_t equals = text.find('=');
            variables[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
        }
        return variables;
    }

    class EnvironmentGuard : public ::testing::EmptyTestEventListener
    {
        void OnTestStart(const ::testing::TestInfo &) override { m_before = environment(); }
        void OnTestEnd(const ::testing::TestInfo &) override
        {
            const std::map<std::string, std::string> after = environment();
            for (const auto &[name, value] : m_before)
            {
                const auto now = after.find(name);
                if (now == after.end())
                    ADD_FAILURE() << "The test removed " << name << " from the environment and did not put it back.";
                else if (now->second != value)
                    ADD_FAILURE() << "The test changed " << name << " from \"" << value << "\" to \"" << now->second
                                  << "\" and did not put it back.";
            }
            for (const auto &[name, value] : after)
                if (!m_before.contains(name))
                    ADD_FAILURE() << "The test set " << name << " to \"" << value << "\" and did not remove it.";
        }

        std::map<std::string, std::string> m_before;
    };

    [[maybe_unused]] const bool registered = []
    {
        ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentGuard);
        return true;
    }();
} // namespace
