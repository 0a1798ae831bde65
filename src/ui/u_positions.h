#pragma once
// Window places and sizes in "WindowPositions.List". The file lies in the data folder, unless the
// program runs from its (writable) build folder, where it lies in the application folder; the choice is
// made once, at the first use after start-up, and the same file is read and written for the whole run.

#include <string>

class QHeaderView;
class QWidget;

namespace positions
{
    // The full path of "WindowPositions.List" for this run.
    std::string filePath();
    // Forgets the choice, so the next filePath() decides again (tests and a new start-up).
    void resetFileChoice();

    // The names of the four place keys of a section.
    struct TPlaceKeys
    {
        const char *left;
        const char *top;
        const char *width;
        const char *height;
    };
    inline constexpr TPlaceKeys DialogKeys{"Left", "Top", "Width", "Height"};
    inline constexpr TPlaceKeys MainKeys{"left", "top", "width", "height"}; // section "main"

    // Reads "Left", "Top", "Width" and "Height" of `section`, the window's current values as
    // defaults, and applies them.
    void restore(QWidget &window, const std::string &section, const TPlaceKeys &keys = DialogKeys);
    // Writes the four keys of `section`; a maximised window writes nothing unless `evenMaximized`.
    void save(const QWidget &window, const std::string &section, bool evenMaximized = false,
              const TPlaceKeys &keys = DialogKeys);

    // Column widths of a list header: keys `prefix` + column index + "w" ("hc1s0w"), the header's
    // current widths as defaults.
    void restoreColumns(QHeaderView &header, const std::string &section, const std::string &prefix);
    void saveColumns(const QHeaderView &header, const std::string &section, const std::string &prefix);

    // One integer value (the main window's "activepage").
    int readInteger(const std::string &section, const std::string &key, int defaultValue);
    void writeInteger(const std::string &section, const std::string &key, int value);
} // namespace positions
