// What of a broker URL may be shown: the URL with its password hidden, for the banner, the log
// and every message that names the URL.
#pragma once

#include <string>
#include <string_view>

namespace halvenor {

// The URL with the password of its user information shown as "***": everything between the
// colon after the user name and the last at-sign, since an unencoded password may hold '/',
// '?', '#', '@' and ':'. Where the user information cannot be told apart (an at-sign in the
// path of a URL with a port) more is hidden, never less. A URL without a user name and
// password, or with an empty password, is returned unchanged.
std::string mask_url_password(std::string_view url);

}  // namespace halvenor
