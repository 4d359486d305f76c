// Process-wide settings of the SQLite library the stand-ins keep their stores in.
#pragma once

namespace quillon::platform::standin {

// Applies the settings once, before the first connection of the process opens; call it before every
// open. Later calls do nothing.
void PrepareSqlite();

}  // namespace quillon::platform::standin
