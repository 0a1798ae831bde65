#pragma once
// Window places and sizes in "WindowPositions.List". The file lies in the application folder when
// that folder is writable, else (an installed program) in the data folder; the choice is made once,
// at the first use after start-up, and the same file is read and written for the whole run.

#include <string>

class QWidget;

namespace positions
{
    // The full path of "WindowPositions.List" for this run.
    std::string filePath();
    // Forgets the choice, so the next filePath() decides again (tests and a new start-up).
    void resetFileChoice();

    // Reads "Left", "Top", "Width" and "Height" of `section`, the window's current values as
    // defaults, and applies them.
    void restore(QWidget &window, const std::string &section);
    // Writes the four keys of `section`; a maximised window writes nothing unless `evenMaximized`.
    void save(const QWidget &window, const std::string &section, bool evenMaximized = false);
} // namespace positions
