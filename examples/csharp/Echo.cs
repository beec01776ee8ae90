// Orvanel_WsBridge32 from C#: connect, send one text, print what comes back.
//
//   mono Echo.exe HOST PORT PATH [secure]      e.g.  mono Echo.exe 127.0.0.1 8080 /echo
//
// CharSet.Unicode passes strings as NUL-terminated UTF-16, what the library takes, on .NET and
// on Mono (Linux too). Messages come back as UTF-8 bytes, read into a byte[] and decoded here.
// CallingConvention.StdCall is the 32-bit Windows DLL's convention; on 64-bit Linux there is
// only one convention and Mono ignores the setting, so one declaration serves both.
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

static class WsBridge
{
    // Orvanel_WsBridge32.dll on Windows; libOrvanel_WsBridge32.so on Linux (Mono adds lib and .so).
    const string Library = "Orvanel_WsBridge32";

    public const int StatusDisconnected = 0, StatusConnecting = 1, StatusConnected = 2, StatusFailed = 3;

    [DllImport(Library, CharSet = CharSet.Unicode, CallingConvention = CallingConvention.StdCall)]
    public static extern int WsConnect(string host, int port, string path, int secure);
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
    public static extern void WsDisconnect();
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
    public static extern int WsGetStatus();
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
    public static extern int WsHasMessages();
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
    public static extern int WsReadMessage(byte[] buffer, int bufferSize);
    [DllImport(Library, CharSet = CharSet.Unicode, CallingConvention = CallingConvention.StdCall)]
    public static extern int WsSendMessage(string text);
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
    public static extern int WsGetLastError(byte[] buffer, int bufferSize);

    public static string LastError()
    {
        var buffer = new byte[512];
        int length = WsGetLastError(buffer, buffer.Length);
        return Encoding.UTF8.GetString(buffer, 0, length);
    }
}

static class Echo
{
    static bool WaitFor(Func<bool> condition, int milliseconds)
    {
        for (int waited = 0; !condition() && waited < milliseconds; waited += 10) Thread.Sleep(10);
        return condition();
    }

    static int Main(string[] args)
    {
        if (args.Length < 3)
        {
            Console.Error.WriteLine("usage: Echo HOST PORT PATH [secure]");
            return 2;
        }
        int secure = args.Length > 3 && args[3] == "secure" ? 1 : 0;
        WsBridge.WsConnect(args[0], int.Parse(args[1]), args[2], secure);
        WaitFor(() => WsBridge.WsGetStatus() != WsBridge.StatusConnecting, 10000);
        if (WsBridge.WsGetStatus() != WsBridge.StatusConnected)
        {
            Console.Error.WriteLine("not connected: " + WsBridge.LastError());
            return 1;
        }
        if (WsBridge.WsSendMessage("grüße from C#") != 1)
        {
            Console.Error.WriteLine("not sent: " + WsBridge.LastError());
            return 1;
        }
        if (!WaitFor(() => WsBridge.WsHasMessages() != 0, 10000))
        {
            Console.Error.WriteLine("no answer: " + WsBridge.LastError());
            return 1;
        }
        var message = new byte[1 << 20];  // the largest message expected + 1
        int length = WsBridge.WsReadMessage(message, message.Length);
        var stdout = new System.IO.StreamWriter(Console.OpenStandardOutput(), new UTF8Encoding(false));
        stdout.WriteLine(Encoding.UTF8.GetString(message, 0, length));
        stdout.Flush();
        WsBridge.WsDisconnect();
        return 0;
    }
}
