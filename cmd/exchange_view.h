// How the exchange commands lay out a recorded exchange: the detail screen,
// the list rows and the small formatters under them. Every text from the
// record goes through the recorded-text helpers before it is printed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/client/records.h"

namespace quirn::cmd {

// "+" create, "-" delete, "~" modify, "?" anything else, each coloured.
std::string getChangeIcon(std::string_view change_type);

// "12.5s" below a minute (negative durations too), "1.5m" below an hour,
// "2.0h" from an hour on.
std::string formatDuration(std::chrono::nanoseconds duration);

// Lines of at most `width` bytes, broken at the last blank before the width
// or, without one, hard at the last character boundary within it. Newlines
// already in the text are not treated specially.
std::string wrapText(std::string_view text, size_t width);

// "user@host", whichever of the two is set, or empty.
std::string exchangeActor(const client::Exchange& exchange);

// The cells of one `exchange list` row.
std::vector<std::string> exchangeListCells(const client::Exchange& exchange);

// The detail screen of `exchange show`, on standard error.
void displayExchange(const client::Exchange& exchange,
                     const std::vector<client::ExchangeFile>& files);

}  // namespace quirn::cmd
