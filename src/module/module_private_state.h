// The private folders in which a run unpacks a client's state file for a
// restore, a replica application or a client-defined-storage operation: one
// per run, in a folder of the install root's that only the run's user can
// write, named by the run that made it ("qv-state." + pid + "-" + start
// time + "-" + random letters), so that a later run knows the folders of
// runs that ended without removing them (a SIGKILL) and removes them.
#pragma once

#include <string>

#include "common/qv_held_folder.h"

namespace quarvel::module::private_state {

// Removes the private folders of runs of this host that no longer run,
// first, then makes and holds a new private folder of this run's.  Throws
// boost::filesystem::filesystem_error naming the folder and the system's
// reason when it can't; nothing made is left then.
quarvel::HeldFolder make();

// Removes, in the held folder of private folders, those of runs that no
// longer run: directories named as make() names them, of this process's
// user, that no other user can write; and a link or another user's file
// at such a name (laid while the folder was open to others), with a
// Warning naming it and its owner.  Those of runs still going, and every
// other entry, stay.  Another run sweeping at the same moment makes this
// one skip.
void remove_ended(const quarvel::HeldFolder& states);

// True for a name make() gives whose run (pid and start time) no longer
// runs.
bool names_an_ended_run(const std::string& name);

}  // namespace quarvel::module::private_state
