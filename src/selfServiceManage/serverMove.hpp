#pragma once
// Where the page and a datagram may move the agent. The agent runs as root and runs what its server
// sends, so a move is taken only to an address that the platform itself offers, or that the
// administrator admits ("serverAllow" of conf/app.conf, serverAllow.hpp): whoever could move it
// elsewhere could run code as root. The server moving the terminal itself (the address watcher)
// is not asked here.
#include <expected>
#include <string>
#include <string_view>

namespace morva::selfServiceManage {

// Who asks for the move: the page fetches the platform's list for its request; a datagram is held
// against the last list the current server gave, never one fetched because of it.
enum class MoveAsker { Page, Datagram };

struct MoveRefusal {
  enum class Kind {
    Malformed,    // no address of the form ServerAddress takes
    NotAdmitted,  // neither offered nor admitted
  } kind;
  std::string text;  // why, and how an administrator admits it: for the answer and the log
};

// Whether the agent may take `address` as its ServerAddress. Taken: the address in use; an address
// that serverAllow admits; the built-in default entry and the entries of the platform's list of
// remote domains (see MoveAsker), unless they lead to this machine (by name, literal, a card's
// address or what the name resolves to), where any local user may be the one who listens. Logs
// nothing of its own (the list request logs as it always does); thread-safe.
std::expected<void, MoveRefusal> MayMoveServerTo(std::string_view address, MoveAsker asker);

}  // namespace morva::selfServiceManage
