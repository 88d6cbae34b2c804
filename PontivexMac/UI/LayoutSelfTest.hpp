// The layout self-check (korvan --layout-self-test): the editor on a preview model loads its draft
// once when shown, keeps it while unrelated session state changes, and loads it exactly once more
// when the session's desk document changes. Answers the process status (0 passed, 1 failed).
#pragma once

int runLayoutSelfTest();
