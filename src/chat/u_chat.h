#pragma once
// The chat room table: rooms with members and a bounded message history, the set of active chat
// users (user names logged in over the web), and the rooms file "chatrooms.dat" in the data folder.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One room. Names match exactly (letter case counts, whole text).
struct TChatRoom
{
    std::string Name;
    std::string Subject;               // stored in the rooms file; nothing edits or shows it
    std::vector<std::string> Users;    // member user names, in the order given
    std::vector<std::string> Messages; // message lines, oldest first
    double Created = 0;                // local date-time (days since 1899-12-30)
};

// A room keeps at most ChatMessagesKept + 1 lines: before a line is appended the oldest lines are
// dropped until no more than ChatMessagesKept remain.
inline constexpr std::size_t ChatMessagesKept = 512;

// The rooms file's name inside the data folder.
inline constexpr const char *ChatRoomsFileName = "chatrooms.dat";

// The table's life: ChatRoomsInit at start-up (before ChatRoomsLoad), ChatRoomsFree at shut-down
// (after ChatRoomsSave). Every other operation needs the table to exist.
void ChatRoomsInit();
void ChatRoomsFree();

// Every operation takes the table's re-entrant lock for its whole run and hands out copies.
void ChatRoomsClear();                               // no rooms; raises Updated
std::int32_t ChatRoomIndex(const std::string &name); // first room with exactly that name, or -1
std::int32_t ChatRoomsCount();
bool ChatRoomGet(const std::string &name, TChatRoom &room); // a copy of the room; false if none
bool ChatRoomAdd(const std::string &name);                  // false if the name exists; any text is accepted
bool ChatRoomRemove(const std::string &name);               // false if none; later rooms keep their order

// Members. Both write a debug line; ChatUsersGet empties `users` first and raises Updated on success.
bool ChatUsersGet(const std::string &name, std::vector<std::string> &users);
bool ChatUsersSet(const std::string &name, const std::vector<std::string> &users);

// Returns the Updated flag and clears it.
bool ChatRoomsUpdated();

// One line per room in table order: name + separator + member count + separator ("lobby||3||").
void ChatRoomsList(std::vector<std::string> &lines, const std::string &separator);

// One room as the control panel's room list shows it.
struct TChatRoomRow
{
    std::string Name;
    std::int32_t UserCount = 0; // members
};
// A copy of every room's name and member count, in table order.
std::vector<TChatRoomRow> ChatRoomsRows();

// Appends date-time text + separator + author + separator + text + separator. False (and nothing
// logged) when the room does not exist. Does not raise Updated.
bool ChatMessageAdd(const std::string &room, const std::string &author, const std::string &text,
                    const std::string &separator);
void ChatMessagesGet(const std::string &room, std::vector<std::string> &messages); // empty if none

// The active chat users: each name at most once, compared without regard to letter case.
void ChatActiveUserAdd(const std::string &userName);
void ChatActiveUserRemove(const std::string &userName);
bool ChatActiveUserIs(const std::string &userName);
std::vector<std::string> ChatActiveUsers(); // a copy, in the order added

// The rooms file in the data folder (GetMainpath() + "chatrooms.dat"). Loading replaces the table
// (a missing file gives no rooms) and raises Updated. Saving updates the file's keys in place and
// replaces it atomically; it throws std::runtime_error("Unable to write to " + path) when the file
// cannot be written, and the previous file then stays whole.
void ChatRoomsLoad();
void ChatRoomsSave();

// Test seam: the clock that stamps new rooms and messages (local date-time). An empty function
// restores the system clock.
void ChatRoomsSetClock(std::function<double()> now);
