{ Orvanel_WsBridge32 for Free Pascal and Delphi: the seven functions, linked by name.

  Strings go in as NUL-terminated UTF-16 (PWideChar, on every platform); messages come back as
  the UTF-8 bytes the server sent. On 32-bit Windows the exports are stdcall; elsewhere the
  platform's C convention. }
unit Orvanel_WsBridge32;

{$IFDEF FPC}{$mode objfpc}{$H+}{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  WsBridgeLibrary = 'Orvanel_WsBridge32.dll';
{$ELSE}
  WsBridgeLibrary = 'Orvanel_WsBridge32';  { libOrvanel_WsBridge32.so, linked with -lOrvanel_WsBridge32 }
{$ENDIF}

  WS_STATUS_DISCONNECTED = 0;
  WS_STATUS_CONNECTING = 1;
  WS_STATUS_CONNECTED = 2;
  WS_STATUS_FAILED = 3;

{$IFDEF MSWINDOWS}
function WsConnect(host: PWideChar; port: LongInt; path: PWideChar; secure: LongInt): LongInt; stdcall; external WsBridgeLibrary;
procedure WsDisconnect; stdcall; external WsBridgeLibrary;
function WsGetStatus: LongInt; stdcall; external WsBridgeLibrary;
function WsHasMessages: LongInt; stdcall; external WsBridgeLibrary;
function WsReadMessage(buffer: PAnsiChar; bufferSize: LongInt): LongInt; stdcall; external WsBridgeLibrary;
function WsSendMessage(text: PWideChar): LongInt; stdcall; external WsBridgeLibrary;
function WsGetLastError(buffer: PAnsiChar; bufferSize: LongInt): LongInt; stdcall; external WsBridgeLibrary;
{$ELSE}
function WsConnect(host: PWideChar; port: LongInt; path: PWideChar; secure: LongInt): LongInt; cdecl; external WsBridgeLibrary;
procedure WsDisconnect; cdecl; external WsBridgeLibrary;
function WsGetStatus: LongInt; cdecl; external WsBridgeLibrary;
function WsHasMessages: LongInt; cdecl; external WsBridgeLibrary;
function WsReadMessage(buffer: PAnsiChar; bufferSize: LongInt): LongInt; cdecl; external WsBridgeLibrary;
function WsSendMessage(text: PWideChar): LongInt; cdecl; external WsBridgeLibrary;
function WsGetLastError(buffer: PAnsiChar; bufferSize: LongInt): LongInt; cdecl; external WsBridgeLibrary;
{$ENDIF}

implementation

end.
