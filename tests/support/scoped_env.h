#pragma once
// An environment variable set for one scope and put back as it was when the scope ends, also when a
// test fails half-way. TZ changes take effect at once (tzset) both ways.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

class ScopedEnv
{
public:
    // Sets `name` to `value`; with no value, removes it.
    ScopedEnv(std::string name, const std::optional<std::string> &value)
        : m_name(std::move(name))
    {
        if (const char *old = std::getenv(m_name.c_str())) m_old = old;
        apply(value);
    }
    ~ScopedEnv() { apply(m_old); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

    void set(const std::optional<std::string> &value) { apply(value); }

private:
    void apply(const std::optional<std::string> &value) const
    {
        if (value)
            ::setenv(m_name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
        if (m_name == "TZ") ::tzset();
    }

    std::string m_name;
    std::optional<std::string> m_old;
};
