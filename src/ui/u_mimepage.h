#pragma once
// The settings dialog's "Mime Table" page: the entry lines in two columns (split at the first "="),
// the fields "Extension:" and "Mime type:", and "Add", "Modify" and "Delete". Added and modified
// lines get their extension in small letters (A to Z and the four Nordic capitals) and sort the
// whole list once; lines otherwise keep their place.

#include <string>
#include <vector>

#include <QWidget>

class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

class TMimePage : public QWidget
{
    Q_OBJECT

public:
    explicit TMimePage(QWidget *parent = nullptr);

    // The lines as the list holds them, in its order; setLines() replaces them (not sorted).
    void setLines(const std::vector<std::string> &lines);
    std::vector<std::string> lines() const;
    void clearFields();

    void add();
    void modify(); // the current line, when both fields hold text
    void remove(); // every selected line

private:
    void clicked(QTreeWidgetItem *item);
    QTreeWidgetItem *item(const QString &line) const;
    QString lineFromFields() const;
    void sort();

    QTreeWidget *m_list;
    QLineEdit *m_extension;
    QLineEdit *m_type;
};
