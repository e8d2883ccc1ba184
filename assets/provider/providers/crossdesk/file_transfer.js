// Placeholder for the CrossDesk web client's file_transfer.js: remote sessions are not part of the
// stand-in shipped with this build (see NOTICE.md). Defines nothing.
"use strict";
