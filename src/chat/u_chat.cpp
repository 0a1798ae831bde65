#include "chat/u_chat.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <QString>

#include "config/u_clock.h"
#include "config/u_data.h"
#include "config/u_file.h"
#include "config/u_ini.h"
#include "config/u_log.h"
#include "config/u_text.h"

namespace
{
    // A stored value is read with at most this many bytes; longer values are cut.
    constexpr std::size_t ValueLimit = 2047;

    struct TChatRoomArray
    {
        std::recursive_mutex lock; // re-entrant: loading holds it while it clears the table
        std::vector<TChatRoom> items;
        bool Updated = false;
        std::vector<std::string> ActiveUsers;
    };
    std::optional<TChatRoomArray> g_table; // exists from ChatRoomsInit to ChatRoomsFree

    ClockSeam<double> g_clock{DateTimeNow}; // the local date-time that stamps rooms and messages

    double now()
    {
        return g_clock.now();
    }

    TChatRoomArray &table()
    {
        if (!g_table) throw std::logic_error("The chat room table is used outside its life.");
        return *g_table;
    }

    // Index of the first room with exactly that name; the caller holds the lock.
    std::int32_t indexOf(const TChatRoomArray &t, const std::string &name)
    {
        const auto room = std::ranges::find(t.items, name, &TChatRoom::Name);
        return room == t.items.end() ? -1 : static_cast<std::int32_t>(room - t.items.begin());
    }

    std::vector<std::string>::iterator findActive(TChatRoomArray &t, const std::string &userName)
    {
        // Letter case is ignored for every letter, as a locale-aware comparison does (Émile is émile).
        const QString wanted = QString::fromStdString(userName);
        return std::ranges::find_if(t.ActiveUsers, [&wanted](const std::string &name)
                                    { return QString::fromStdString(name).compare(wanted, Qt::CaseInsensitive) == 0; });
    }

    std::string roomsFile()
    {
        return GetMainpath() + ChatRoomsFileName;
    }

    // Cuts a stored value to ValueLimit bytes without splitting a UTF-8 sequence.
    std::string cutValue(std::string value)
    {
        if (value.size() <= ValueLimit) return value;
        std::size_t end = ValueLimit;
        while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80)
            --end;
        value.resize(end);
        return value;
    }

    std::string readText(const TIniFile &ini, const std::string &section, const std::string &key)
    {
        return cutValue(ini.ReadString(section, key, ""));
    }

    // What one load may still make. Counts up to CountWithoutLines are taken as they stand (missing
    // items read as empty texts); a damaged count beyond it is cut to what is left of the file's line
    // count. All counts of one load together stay within EntriesPerLoad, so no count can make loading
    // allocate without bound.
    constexpr std::int32_t CountWithoutLines = 65536;
    constexpr std::int32_t EntriesPerLoad = 1 << 20;

    struct LoadBudget
    {
        std::int32_t lines = 0;                // the file's lines not yet spent on cut counts
        std::int32_t entries = EntriesPerLoad; // rooms, members and messages not yet made
    };

    // Counts in the file: missing, not a number or negative reads as 0.
    std::int32_t readCount(const TIniFile &ini, const std::string &section, const std::string &key, LoadBudget &budget)
    {
        std::int32_t count = std::max(0, ini.ReadInteger(section, key, 0));
        if (count > CountWithoutLines) count = std::min(count, budget.lines);
        count = std::min(count, budget.entries);
        budget.lines = std::max(0, budget.lines - count);
        budget.entries -= count;
        return count;
    }

    std::int32_t lineCount(const std::string &path)
    {
        std::string data;
        if (!ReadWholeFile(path, data)) return 0;
        const auto lines = std::ranges::count(data, '\n') + 1;
        return static_cast<std::int32_t>(std::min<std::ptrdiff_t>(lines, INT32_MAX));
    }

    // A value occupies one line of the file: line breaks become blanks, so a typed text can never
    // add keys or sections of its own.
    std::string oneLine(std::string value)
    {
        std::ranges::replace(value, '\r', ' ');
        std::ranges::replace(value, '\n', ' ');
        return value;
    }

    // Items "user0", "user1", ... as many as the count says; a missing item reads as empty.
    std::vector<std::string> readList(const TIniFile &ini, const std::string &section, const std::string &countKey,
                                      const std::string &itemKey, LoadBudget &budget)
    {
        const std::int32_t count = readCount(ini, section, countKey, budget);
        std::vector<std::string> items;
        items.reserve(static_cast<std::size_t>(count));
        for (std::int32_t j = 0; j < count; ++j)
            items.push_back(readText(ini, section, itemKey + std::to_string(j)));
        return items;
    }
} // namespace

void ChatRoomsInit()
{
    g_table.emplace();
    ChatRoomsClear();
}

void ChatRoomsFree()
{
    if (!g_table) return;
    ChatRoomsClear();
    g_table.reset();
}

void ChatRoomsClear()
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    t.items.clear();
    t.Updated = true;
}

std::int32_t ChatRoomIndex(const std::string &name)
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    return indexOf(t, name);
}

std::int32_t ChatRoomsCount()
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    return static_cast<std::int32_t>(t.items.size());
}

bool ChatRoomGet(const std::string &name, TChatRoom &room)
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    const std::int32_t i = indexOf(t, name);
    if (i < 0) return false;
    room = t.items[static_cast<std::size_t>(i)];
    return true;
}

bool ChatRoomAdd(const std::string &name)
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    if (indexOf(t, name) >= 0) return false;
    TChatRoom room;
    room.Name = name;
    room.Created = now();
    t.items.push_back(std::move(room));
    t.Updated = true;
    return true;
}

bool ChatRoomRemove(const std::string &name)
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    const std::int32_t i = indexOf(t, name);
    if (i < 0) return false;
    t.items.erase(t.items.begin() + i); // later rooms move down one place, keeping their order
    t.Updated = true;
    return true;
}

bool ChatUsersGet(const std::string &name, std::vector<std::string> &users)
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    users.clear();
    const std::int32_t i = indexOf(t, name);
    if (i < 0)
    {
        DebugLog("ChatUsersGet: Failed to locate " + name + ".");
        return false;
    }
    users = t.items[static_cast<std::size_t>(i)].Users;
    DebugLog("ChatUsersGet: " + name + ", " + std::to_string(users.size()) + " items.");
    t.Updated = true;
    return true;
}

bool ChatUsersSet(const std::string &name, const std::vector<std::string> &users)
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    const std::int32_t i = indexOf(t, name);
    if (i < 0)
    {
        DebugLog("ChatUsersSet: Failed to locate " + name + ".");
        return false;
    }
    t.items[static_cast<std::size_t>(i)].Users = users;
    t.Updated = true;
    DebugLog("ChatUsersSet: " + name + ", " + std::to_string(users.size()) + " items.");
    return true;
}

bool ChatRoomsUpdated()
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    return std::exchange(t.Updated, false);
}

void ChatRoomsList(std::vector<std::string> &lines, const std::string &separator)
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    lines.clear();
    for (const TChatRoom &room : t.items)
        lines.push_back(room.Name + separator + std::to_string(room.Users.size()) + separator);
}

std::vector<TChatRoomRow> ChatRoomsRows()
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    std::vector<TChatRoomRow> rows;
    rows.reserve(t.items.size());
    for (const TChatRoom &room : t.items)
        rows.push_back({room.Name, static_cast<std::int32_t>(room.Users.size())});
    return rows;
}

bool ChatMessageAdd(const std::string &room, const std::string &author, const std::string &text,
                    const std::string &separator)
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    const std::int32_t i = indexOf(t, room);
    if (i < 0) return false;
    auto &messages = t.items[static_cast<std::size_t>(i)].Messages;
    if (messages.size() > ChatMessagesKept)
        messages.erase(messages.begin(),
                       messages.begin() + static_cast<std::ptrdiff_t>(messages.size() - ChatMessagesKept));
    messages.push_back(DateTimeText(now()) + separator + author + separator + text + separator);
    return true;
}

void ChatMessagesGet(const std::string &room, std::vector<std::string> &messages)
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    const std::int32_t i = indexOf(t, room);
    if (i < 0)
        messages.clear();
    else
        messages = t.items[static_cast<std::size_t>(i)].Messages;
}

void ChatActiveUserAdd(const std::string &userName)
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    if (findActive(t, userName) != t.ActiveUsers.end()) return;
    t.ActiveUsers.push_back(userName);
    DebugLog("Active chat user added: " + userName);
}

void ChatActiveUserRemove(const std::string &userName)
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    const auto entry = findActive(t, userName);
    if (entry == t.ActiveUsers.end()) return;
    t.ActiveUsers.erase(entry);
    DebugLog("Active chat user removed: " + userName);
}

bool ChatActiveUserIs(const std::string &userName)
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    return findActive(t, userName) != t.ActiveUsers.end();
}

std::vector<std::string> ChatActiveUsers()
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    return t.ActiveUsers;
}

void ChatRoomsLoad()
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    const std::string path = roomsFile();
    const TIniFile ini(path); // a missing file reads as empty
    LoadBudget budget{lineCount(path)};
    ChatRoomsClear();
    LoadBudget roomBudget{budget.lines}; // the room count is cut on its own, not from the members' lines
    const std::int32_t count = readCount(ini, "common", "count", roomBudget);
    budget.entries -= count;
    for (std::int32_t i = 0; i < count; ++i)
    {
        const std::string section = "room" + std::to_string(i);
        TChatRoom room;
        room.Name = readText(ini, section, "name");
        room.Subject = readText(ini, section, "subject");
        if (!ParseDateTimeText(readText(ini, section, "created"), room.Created)) room.Created = 0;
        room.Users = readList(ini, section, "users", "user", budget);
        room.Messages = readList(ini, section, "messages", "message", budget);
        t.items.push_back(std::move(room));
    }
    t.Updated = true;
}

void ChatRoomsSave()
{
    auto &t = table();
    const std::scoped_lock lock{t.lock};
    const std::string path = roomsFile();
    // The file is never emptied first: rooms beyond the count and keys beyond the counts stay in it
    // and are ignored by loading, which goes by the counts alone.
    TIniFile ini(path);
    ini.WriteInteger("common", "count", static_cast<std::int32_t>(t.items.size()));
    for (std::size_t i = 0; i < t.items.size(); ++i)
    {
        const TChatRoom &room = t.items[i];
        const std::string section = "room" + std::to_string(i);
        ini.WriteString(section, "name", oneLine(room.Name));
        ini.WriteString(section, "subject", oneLine(room.Subject));
        ini.WriteString(section, "created", DateTimeText(room.Created));
        ini.WriteInteger(section, "users", static_cast<std::int32_t>(room.Users.size()));
        for (std::size_t j = 0; j < room.Users.size(); ++j)
            ini.WriteString(section, "user" + std::to_string(j), oneLine(room.Users[j]));
        ini.WriteInteger(section, "messages", static_cast<std::int32_t>(room.Messages.size()));
        for (std::size_t j = 0; j < room.Messages.size(); ++j)
            ini.WriteString(section, "message" + std::to_string(j), oneLine(room.Messages[j]));
    }
    try
    {
        ini.UpdateFile(); // atomic: on failure the previous file stays whole
    }
    catch (const std::exception &)
    {
        throw std::runtime_error("Unable to write to " + path);
    }
}

void ChatRoomsSetClock(std::function<double()> now)
{
    g_clock.set(std::move(now));
}
