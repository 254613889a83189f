#pragma once

class TBaseDoorlock;
class TDoorlockRecordManager;
class TLogFile;
class TSysOption;
class TTcpConnection;

// Serves one key link until the PMS ends it (LE) or the connection closes: link records answered
// at once, one key request or delete at a time on a thread of its own (a second one meanwhile is
// answered busy), so that link alive records are answered while a key is written.
void ServeKeyLink(TTcpConnection& Connection, TLogFile& Log, const TSysOption& Options,
                  TDoorlockRecordManager* Store, TBaseDoorlock* Doorlock);
