// Placeholder for the CrossDesk web client's turn_credentials.js: remote sessions are not part of the
// stand-in shipped with this build (see NOTICE.md). Defines nothing.
"use strict";
