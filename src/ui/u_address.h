#pragma once
// The address visitors type to reach the server: this computer's first non-loopback IPv4 address
// (the loopback address when it has none), the scheme of the server and its port.

#include <cstdint>

#include <QString>

// "http://192.168.1.20:8080/"; the port is left out where it is the scheme's own (80, 443).
QString VisitorAddress(bool https, std::uint16_t port);
// The first IPv4 address of an interface that is up and not the loopback, else "127.0.0.1".
QString FirstLanAddress();
