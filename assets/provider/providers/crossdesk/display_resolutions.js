// Placeholder for the CrossDesk web client's display_resolutions.js: remote sessions are not part of the
// stand-in shipped with this build (see NOTICE.md). Defines nothing.
"use strict";
