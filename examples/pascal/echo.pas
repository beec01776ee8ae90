{ Connects, sends one text, prints what comes back.

    echo HOST PORT PATH [secure]     e.g.  echo 127.0.0.1 8080 /echo }
program echo;

{$mode objfpc}{$H+}
{$codepage utf8}

uses
  SysUtils, Orvanel_WsBridge32;

function LastError: string;
var
  buffer: array[0..511] of AnsiChar;
  length: LongInt;
begin
  length := WsGetLastError(@buffer[0], SizeOf(buffer));
  SetString(Result, PAnsiChar(@buffer[0]), length);
end;

var
  host, path, text: UnicodeString;
  secure, i, length: LongInt;
  message: array of AnsiChar;
  received: RawByteString;
begin
  if ParamCount < 3 then
  begin
    WriteLn(StdErr, 'usage: echo HOST PORT PATH [secure]');
    Halt(2);
  end;
  host := UnicodeString(ParamStr(1));
  path := UnicodeString(ParamStr(3));
  secure := 0;
  if (ParamCount > 3) and (ParamStr(4) = 'secure') then secure := 1;
  text := 'grüße from Pascal';

  WsConnect(PWideChar(host), StrToInt(ParamStr(2)), PWideChar(path), secure);
  i := 0;
  while (WsGetStatus = WS_STATUS_CONNECTING) and (i < 1000) do
  begin
    Sleep(10);
    Inc(i);
  end;
  if WsGetStatus <> WS_STATUS_CONNECTED then
  begin
    WriteLn(StdErr, 'not connected: ', LastError);
    Halt(1);
  end;

  if WsSendMessage(PWideChar(text)) <> 1 then
  begin
    WriteLn(StdErr, 'not sent: ', LastError);
    Halt(1);
  end;
  i := 0;
  while (WsHasMessages = 0) and (i < 1000) do
  begin
    Sleep(10);
    Inc(i);
  end;
  if WsHasMessages = 0 then
  begin
    WriteLn(StdErr, 'no answer: ', LastError);
    Halt(1);
  end;
  SetLength(message, 1 shl 20);  { the largest message expected + 1 }
  length := WsReadMessage(@message[0], System.Length(message));
  SetString(received, PAnsiChar(@message[0]), length);
  SetCodePage(received, CP_UTF8, False);
  WriteLn(received);
  WsDisconnect;
end.
