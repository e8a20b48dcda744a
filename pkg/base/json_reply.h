// Reading the JSON object out of a language model's reply.
#pragma once

#include <string>
#include <string_view>

namespace quirn::base::json {

// The JSON object of a model's reply: the whole text when it starts with
// "{", else the lines of its first fenced block or from its first line that
// starts with "{" ("" when there is none).
std::string ObjectTextOfReply(std::string_view reply);

}  // namespace quirn::base::json
