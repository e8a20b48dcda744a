// The exchange browser (8): the newest exchanges of the project, filtered
// and sorted, refreshing every 3 s while its list is shown; the detail of
// one exchange (its record, the agent's reply and the files it changed),
// from which a file opens in the show screen and the whole exchange can be
// restored after a confirmation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/client/records.h"
#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"
#include "pkg/term/viewport.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

using ExchangeViewMode = int;
inline constexpr ExchangeViewMode kExchangeListMode = 0;
inline constexpr ExchangeViewMode kExchangeDetailMode = 1;

// The list fetch answered.
struct exchangeListMsg {
  std::vector<client::Exchange> exchanges;
};

// The files of the exchange `exchangeID`, for its detail.
struct exchangeFilesMsg {
  std::string exchangeID;
  std::vector<client::ExchangeFile> files;
};

// The exchange of an opened detail as the daemon has it whole: the lists
// that open details (the timeline's, a digest's) may carry a partial reply.
struct exchangeDetailMsg {
  client::Exchange exchange;
};

// What an exchange restore would overwrite: the files of the exchange that
// changed since, each with who changed it last.
struct exchangeRestorePreviewMsg {
  std::string exchangeID;
  std::vector<std::pair<std::string, std::string>> overwritten;  // path, by whom
  // Every file's history was read: an empty list means nothing changed.
  bool complete = true;
};

// The exchange the UI was started on, fetched: its detail opens, or, when
// the daemon does not know the id (no exchange), the list.
struct exchangeStartMsg {
  std::string exchangeID;
  std::optional<client::Exchange> exchange;
};

// An exchange restore failed: shown as every failure is, and "R" works
// again.
struct exchangeRestoreFailedMsg {
  Error err;
};

// The digest screen asks for the exchanges of one of its files.
struct fetchExchangesForFileMsg {
  std::vector<std::string> ExchangeIDs;
  std::string FilePath;
};

// Those exchanges, in the order of the ids (the unknown ones left out), for
// the file asked about.
struct fileExchangesLoadedMsg {
  std::vector<client::Exchange> Exchanges;
  std::string FilePath;
};

struct ExchangeModel {
  ExchangeViewMode mode = kExchangeListMode;
  std::vector<client::Exchange> exchanges;     // allExchanges filtered, in the sort order
  std::vector<client::Exchange> allExchanges;  // the last list, newest first
  std::vector<client::ExchangeFile> files;     // of the exchange in the detail
  std::optional<client::Exchange> selectedExchange;
  int selectedFileIdx = 0;
  int selectedExchangeIdx = 0;
  bool sortAscending = false;
  term::Viewport viewport;  // the detail's text
  term::TextInput filterInput;
  bool filterMode = false;
  std::string filterValue;
  int width = 0;
  int height = 0;
  bool ready = false;       // the viewport has been made
  bool filesReady = false;  // a files answer with files has arrived
  bool detailFocusOnFiles = false;
  bool autoRefresh = true;
  bool refreshing = false;
  base::Time lastRefresh = base::kZeroTime;
  std::optional<Error> refreshError;
  // "R" in the detail asked whether to restore; the next key answers.
  bool confirmingRestore = false;
  // What the asked restore overwrites, once known (path, by whom).
  std::optional<std::vector<std::pair<std::string, std::string>>> restoreOverwrites;
  // A restore was sent and has not answered: "R" does nothing meanwhile.
  bool restoring = false;
  // The detail's files were asked for and have not arrived.
  bool loadingFiles = false;
  // The screen the detail was opened from (the timeline, a digest), which
  // its back keys return to; the list when opened from there.
  ViewType returnView = kExchangeView;
  // Ages are shown against it. Not owned.
  const base::Clock* clock = &base::RealClock();

  // Rebuilds `exchanges` from `allExchanges` and selects the first row.
  void applyExchangeFilter();
  // The same without touching the selection.
  void rebuildExchanges();
  void SetDimensions(int w, int h);

  std::string View() const { return ViewWithPulse(0); }
  std::string ViewWithPulse(int frame) const;
  std::string renderExchangeDetail() const;
};

ExchangeModel NewExchangeModel(std::vector<client::Exchange> exchanges, int width, int height,
                               const base::Clock* clock);

// Shows screen 8 and fetches the list; with a model whose auto-refresh is
// on, restarts its refresh and pulse.
Cmd switchToExchanges(Model& m);
// ListExchanges of the newest 100: exchangeListMsg or errMsg.
Cmd fetchExchangesCmd(const Model& m);
// The start on screen 8: the exchange of Options::ExchangeID, else the list.
Cmd exchangeStartCmd(const Model& m);
// Opens the detail of `exchange` (making a model for it alone when none
// exists) and fetches its files, and the exchange itself unless it is
// `whole` already (as GetExchange gave it).
Cmd loadExchangeDetail(Model& m, const client::Exchange& exchange, bool whole = false);
// RestoreExchange of `files` of the exchange (none: all of them):
// exchangeRestoreMsg or exchangeRestoreFailedMsg.
Cmd exchangeRestoreCmd(const Model& m, const std::string& exchange_id,
                       std::vector<std::string> files);
// Opens `file` in the show screen at its version in the exchange.
Cmd navigateToFileFromExchange(Model& m, const client::ExchangeFile& file);
Cmd updateExchange(Model& m, const term::KeyMsg& key);
std::string viewExchanges(const Model& m);
bool exchangesHaveTextFocus(const Model& m);
// The restore question takes every key but the quit keys.
bool exchangeConfirming(const Model& m);
// The model's size follows the window.
void resizeExchanges(Model& m);

// GetExchange of each id: fileExchangesLoadedMsg.
Cmd handleFetchExchangesForFileMsg(Model& m, const fetchExchangesForFileMsg& msg);

Cmd handleExchangeListMsg(Model& m, const exchangeListMsg& msg);
Cmd handleExchangeFilesMsg(Model& m, const exchangeFilesMsg& msg);
Cmd handleExchangeStartMsg(Model& m, const exchangeStartMsg& msg);
Cmd handleExchangeRestoreFailedMsg(Model& m, const exchangeRestoreFailedMsg& msg);
Cmd handleExchangeDetailMsg(Model& m, const exchangeDetailMsg& msg);
Cmd handleExchangeRestorePreviewMsg(Model& m, const exchangeRestorePreviewMsg& msg);
// The restore's summary after "Restored exchange …": the files it wrote
// over, with where their backups went.
std::string exchangeRestoreDetails(const Model& m, const client::RestoreExchangeResponse& r);
// A restore's answer arrived: "R" works again.
void exchangeRestoreDone(Model& m);
// The 3 s tick and the pulse while screen 8 is shown.
Cmd exchangesTick(Model& m);
bool exchangesPulse(const Model& m);
// A failed command on screen 8 ends the list's refresh.
void exchangesError(Model& m, const Error& err);

}  // namespace quirn::tui
