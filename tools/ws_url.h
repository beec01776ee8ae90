// ws:// and wss:// URLs, split into what WsConnect takes.
#pragma once

#include <string>

namespace wsbcat {

// ParseWsUrl fills this in as it goes, so the fields are complete only after it has returned true;
// a failed parse may leave some of them set.
struct WsUrl {
  bool secure = false;
  std::string host;         // as given; an [IPv6] literal keeps its brackets
  int port = 0;             // 80 for ws, 443 for wss when the URL names none
  std::string pathAndQuery; // "/" when the URL has no path
};

// Parses text; false with a one-line reason in *error (what is wrong, not the whole URL).
inline bool ParseWsUrl(const std::string& text, WsUrl* url, std::string* error) {
  // The bytes are compared as unsigned, so those from 0x80 up, as in UTF-8 names, pass this check.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) {
      *error = "the URL contains a space or a control character";
      return false;
    }
  }
  const std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string::npos) {
    *error = "the URL must start with ws:// or wss://";
    return false;
  }
  std::string scheme = text.substr(0, schemeEnd);
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme == "ws") {
    url->secure = false;
  } else if (scheme == "wss") {
    url->secure = true;
  } else {
    *error = "unsupported scheme '" + text.substr(0, schemeEnd) + "' (use ws:// or wss://)";
    return false;
  }

  const std::size_t authorityStart = schemeEnd + 3;
  const std::size_t authorityEnd = text.find_first_of("/?#", authorityStart);
  const std::string authority = text.substr(
      authorityStart, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
  std::string rest = authorityEnd == std::string::npos ? std::string() : text.substr(authorityEnd);

  if (authority.find('@') != std::string::npos) {
    *error = "user names in the URL (user@host) are not supported";
    return false;
  }
  std::string portText;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) {
      *error = "the [IPv6] address has no closing ']'";
      return false;
    }
    const std::string inside = authority.substr(1, close - 1);
    // Checks the character set and the presence of a colon, not the full address grammar. A zone
    // suffix such as %eth0 is refused because of its percent sign.
    if (inside.empty() || inside.find(':') == std::string::npos ||
        inside.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      *error = "'" + authority.substr(0, close + 1) + "' is not an IPv6 address";
      return false;
    }
    url->host = authority.substr(0, close + 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        *error = "unexpected '" + after + "' after the IPv6 address";
        return false;
      }
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string::npos && authority.find(':', colon + 1) != std::string::npos) {
      *error = "an IPv6 address must be written in brackets, e.g. ws://[::1]:8080/";
      return false;
    }
    // Without a colon the count is npos, and substr then takes the whole authority.
    url->host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
    if (url->host.find_first_of("[]") != std::string::npos) {
      *error = "the host name '" + url->host + "' contains a bracket";
      return false;
    }
  }
  if (url->host.empty()) {
    *error = "the URL has no host";
    return false;
  }

  url->port = url->secure ? 443 : 80;
  if (hasPort) {
    if (portText.empty()) {
      *error = "no port number after ':'";
      return false;
    }
    if (portText.find_first_not_of("0123456789") != std::string::npos) {
      *error = "the port '" + portText + "' is not a number";
      return false;
    }
    // More than five digits are mapped to 100000 without calling std::stol, which would throw on
    // overflow; the range check then refuses them. "00080" is accepted as 80, while "000080" is
    // refused for its length.
    const long port = portText.size() > 5 ? 100000 : std::stol(portText);
    if (port < 1 || port > 65535) {
      *error = "the port " + portText + " is out of range (1-65535)";
      return false;
    }
    url->port = static_cast<int>(port);
  }

  const std::size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    *error = "a WebSocket URL cannot have a fragment ('" + rest.substr(hash) + "')";
    return false;
  }
  if (rest.empty()) {
    rest = "/";
  } else if (rest[0] == '?') {
    // "?x=1" becomes "/?x=1", since a request target needs a path before its query.
    rest = "/" + rest;
  }
  url->pathAndQuery = rest;
  return true;
}

}  // namespace wsbcat
