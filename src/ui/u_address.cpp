/*
 * Walks the system's interface list for an IPv4 address and builds the server's URL around it.
 */
#include "ui/u_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

QString FirstLanAddress()
{
    QString found = QStringLiteral("127.0.0.1");
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next)
    {
        // An interface may be listed without an address, so the pointer is tested before the
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
        // The text is copied out and the loop left by break, not return, so the list is still
        // freed.
        found = QString::fromLatin1(text);
        break;
    }
    ::freeifaddrs(list);
    return found;
}

QString VisitorAddress(const bool https, const std::uint16_t port)
{
    const bool ownPort = port == (https ? 443 : 80);
    return (https ? QStringLiteral("https://") : QStringLiteral("http://")) + FirstLanAddress() +
           (ownPort ? QString() : u':' + QString::number(port)) + u'/';
}
