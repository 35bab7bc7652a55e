/*
 * Builds cookie text and places it in a request's Cookie header. AddCookie finds or creates the
 * header, AppendCookie joins the pairs and CookiePair cleans each one, so every cookie added here
 * passes the same filter.
 */
#include "common/web/cookie.h"

#include <strings.h>

#include <algorithm>

namespace tavrin::web {

std::string CookiePair(std::string_view name, std::string_view value) {
    std::string n(name);
    std::replace(n.begin(), n.end(), '\n', '-');
    std::replace(n.begin(), n.end(), '\r', '-');
    std::string v;
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\') v.push_back(ch);
    }
    // Quotes were filtered out above, so the added pair cannot be closed early by the value.
    if (v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
    return n + "=" + v;
}

void AppendCookie(std::string& cookie_header, std::string_view name, std::string_view value) {
    std::string pair = CookiePair(name, value);
    cookie_header = cookie_header.empty() ? std::move(pair) : cookie_header + "; " + pair;
}

void AddCookie(HttpExchange& ex, std::string_view name, std::string_view value) {
    auto it = std::find_if(ex.headers.begin(), ex.headers.end(),
                           [](const auto& h) { return strcasecmp(h.first.c_str(), "Cookie") == 0; });
    if (it == ex.headers.end()) {
        ex.headers.emplace_back("Cookie", std::string());
        // Adding an element may move the storage, so the iterator is taken afterwards.
        it = std::prev(ex.headers.end());
    }
    AppendCookie(it->second, name, value);
}

}  // namespace tavrin::web
