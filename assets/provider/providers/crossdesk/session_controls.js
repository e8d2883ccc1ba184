// Placeholder for the CrossDesk web client's session_controls.js: remote sessions are not part of the
// stand-in shipped with this build (see NOTICE.md). Defines nothing.
"use strict";
