#pragma once

// Every name and text that exists only because this application runs on a Linux desktop, in one
// place: the application's identifier, the show-window signal, the autostart entry, what counts
// as an installed copy and the labels of the user's folders.

#include <array>
#include <string_view>

namespace veltrimora::DesktopNames {

// Plays the bundle identifier's part: it names the desktop entry and the show-window signal.
inline constexpr std::string_view applicationIdentifier = "jp.pildu.veltrimora.mac";

// The show-window request is a session-bus signal. Its notification name holds dots, which a
// D-Bus member name cannot, so the name is split at its last dot into interface and member,
// and the signal comes from one fixed object path.
inline constexpr std::string_view showWindowNotification = "jp.pildu.veltrimora.mac.showWindow";
inline constexpr std::string_view showWindowInterface = "jp.pildu.veltrimora.mac";
inline constexpr std::string_view showWindowMember = "showWindow";
inline constexpr std::string_view showWindowObjectPath = "/jp/pildu/veltrimora/mac";

// The login item is an XDG autostart entry of this name in $XDG_CONFIG_HOME/autostart.
inline constexpr std::string_view autostartEntryFile = "jp.pildu.veltrimora.mac.desktop";
inline constexpr std::string_view desktopEntryName = "NAVELIX Hub";
// The icon's name in the icon theme, the same as the application menu's entry names.
inline constexpr std::string_view desktopEntryIcon = "jp.pildu.veltrimora.mac";

// Where an installed copy of the program lives; a copy run from anywhere else (a build folder)
// never registers itself at login by default. The home prefix is relative to $HOME.
inline constexpr std::array<std::string_view, 2> installedPrefixes = {"/usr/", "/opt/"};
inline constexpr std::string_view installedHomePrefix = ".local/";

// The labels of the three user folders whose access is checked. Japanese Linux desktops call
// the documents folder "ドキュメント".
inline constexpr std::string_view desktopFolderLabel = "デスクトップ";
inline constexpr std::string_view documentsFolderLabel = "ドキュメント";
inline constexpr std::string_view downloadsFolderLabel = "ダウンロード";

}  // namespace veltrimora::DesktopNames
