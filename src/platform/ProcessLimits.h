#pragma once

// Lets the process hold as many connections as the system allows it: the open-file limit's soft
// value is raised to its hard value (the usual soft default, 1024, is far below what thousands of
// PMS connections need).
void RaiseOpenFileLimit();
// Files and directories the process creates get no access for others (umask 007): they hold
// guests' data and the administrator password, and belong to the operators' group.
void KeepNewFilesFromOthers();
