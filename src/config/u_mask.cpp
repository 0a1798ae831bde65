#include "config/u_mask.h"

#include <unordered_set>
#include <vector>

#include <QChar>
#include <QList>
#include <QString>

namespace
{
    bool onlyStars(const std::u32string &text, std::size_t from)
    {
        for (; from < text.size(); ++from)
            if (text[from] != U'*') return false;
        return true;
    }

    // Whole-text comparison with "*" and "?" in either text; stars try the shortest run first.
    // Positions already known not to match are remembered, so texts full of stars on both sides
    // cost polynomial, not exponential, time.
    class Matcher
    {
    public:
        Matcher(const std::u32string &a, const std::u32string &b)
            : m_a(a)
            , m_b(b)
        {
        }

        // Whether a[i..] matches b[j..]. The tries of a star are kept on an explicit stack rather than
        // the call stack, so a text of tens of thousands of stars cannot exhaust a thread's stack.
        bool From(std::size_t i, std::size_t j)
        {
            std::vector<Star> stars; // the open star tries, innermost last
            while (true)
            {
                // Plain characters up to a result or a star.
                bool result = false;
                bool atStar = false;
                while (true)
                {
                    if (i == m_a.size())
                        result = onlyStars(m_b, j);
                    else if (j == m_b.size())
                        result = onlyStars(m_a, i);
                    else if (m_a[i] == U'*' || m_b[j] == U'*')
                        atStar = true;
                    else if (m_a[i] != U'?' && m_b[j] != U'?' && m_a[i] != m_b[j])
                        result = false;
                    else
                    {
                        ++i;
                        ++j;
                        continue;
                    }
                    break;
                }
                if (atStar && !m_failed.contains(Key(i, j)))
                {
                    const bool inA = m_a[i] == U'*';
                    if (inA ? i + 1 == m_a.size() : j + 1 == m_b.size())
                        result = true; // a final star matches the rest
                    else
                    {
                        // The star matches nothing first: the run after it starts at the same place.
                        stars.push_back({i, j, inA ? j : i, inA});
                        if (inA)
                            ++i;
                        else
                            ++j;
                        continue;
                    }
                }
                // Hand the result to the open tries: a match ends them all; a failure tries the next
                // run length of the innermost star, and a star out of run lengths fails in turn.
                while (!stars.empty() && !result)
                {
                    Star &star = stars.back();
                    ++star.k;
                    if (star.k <= (star.inA ? m_b.size() : m_a.size())) break;
                    m_failed.insert(Key(star.i, star.j));
                    stars.pop_back();
                }
                if (stars.empty() || result) return result;
                const Star &star = stars.back();
                i = star.inA ? star.i + 1 : star.k;
                j = star.inA ? star.k : star.j + 1;
            }
        }

    private:
        struct Star
        {
            std::size_t i, j; // where the star stands (in a when inA, else in b)
            std::size_t k;    // the position tried in the other text
            bool inA;
        };
        static std::uint64_t Key(const std::size_t i, const std::size_t j)
        {
            return (static_cast<std::uint64_t>(i) << 32) | j;
        }

        const std::u32string &m_a;
        const std::u32string &m_b;
        std::unordered_set<std::uint64_t> m_failed;
    };

    std::u32string toWide(const std::string_view text, const bool caseFolding)
    {
        const QString q = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        std::u32string wide;
        for (const char32_t c : q.toUcs4())
        {
            char32_t folded = c;
            if (caseFolding)
            {
                if (c >= U'a' && c <= U'z')
                    folded = c - 32;
                else if (c == U'\u00E5' || c == U'\u00E4' || c == U'\u00F6' || c == U'\u00FC')
                    folded = c - 32;
            }
            wide.push_back(folded);
        }
        return wide;
    }
} // namespace

std::vector<std::string> MaskList(const std::string_view text)
{
    auto isBlank = [](const char c) { return c >= 1 && c <= 32; };
    std::vector<std::string> masks;
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    if (i >= text.size()) return masks;
    while (true)
    {
        std::string mask;
        if (i < text.size() && text[i] == '"')
        {
            ++i;
            while (i < text.size())
            {
                if (text[i] == '"')
                {
                    if (i + 1 < text.size() && text[i + 1] == '"')
                    {
                        mask += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                mask += text[i++];
            }
        }
        else
        {
            while (i < text.size() && text[i] != ';' && !isBlank(text[i]))
                mask += text[i++];
        }
        masks.push_back(std::move(mask));
        while (i < text.size() && isBlank(text[i]))
            ++i;
        if (i < text.size() && text[i] == ';')
        {
            ++i;
            // Only a ";" that is the text's very last character adds an empty mask; blanks behind a
            // ";" are passed over with it.
            if (i >= text.size())
            {
                masks.emplace_back();
                break;
            }
            while (i < text.size() && isBlank(text[i]))
                ++i;
            if (i >= text.size()) break;
            continue;
        }
        if (i >= text.size()) break;
    }
    return masks;
}

bool WildcardMatch(const std::string_view a, const std::string_view b, const bool caseFolding)
{
    const std::u32string wideA = toWide(a, caseFolding);
    const std::u32string wideB = toWide(b, caseFolding);
    return Matcher(wideA, wideB).From(0, 0);
}

std::string MaskedName(const std::string &path)
{
    // Compatibility forms fold to their plain letters ("ＥＸＥ" is "EXE"), and what a browser or
    // file manager drops or does not show at the end of a name (dots, blanks, Unicode white space
    // such as U+00A0 and U+3000, format characters such as U+200B, U+2060 and U+FEFF, controls)
    // is taken off, so "x.exe" followed by any of them still meets "*.EXE".
    const QString name =
        QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())).normalized(QString::NormalizationForm_KC);
    qsizetype end = name.size();
    while (end > 0)
    {
        qsizetype at = end - 1;
        char32_t code = name.at(at).unicode();
        if (name.at(at).isLowSurrogate() && at > 0 && name.at(at - 1).isHighSurrogate())
        {
            --at;
            code = QChar::surrogateToUcs4(name.at(at), name.at(end - 1));
        }
        const QChar::Category category = QChar::category(code);
        const bool dropped = code == '.' || QChar::isSpace(code) || category == QChar::Other_Format ||
                             category == QChar::Other_Control || category == QChar::Separator_Line ||
                             category == QChar::Separator_Paragraph;
        if (!dropped) break;
        end = at;
    }
    return name.left(end).toStdString();
}
