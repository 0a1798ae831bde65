#pragma once
// The settings record (TSettings) with its lock, the data and application folders,
// and the file masks built on the settings.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/u_mask.h"

// The values of TSettings (its lock lives in u_data.cpp). Defaults are the settings' defaults.
struct TSettingsValues
{
    std::string ServerName = "Quillfen";
    std::string LogoFile;
    bool StartOnStartup = false;
    bool MinimizeOnStart = false;
    std::int32_t Port = 80;
    std::int32_t SessionTimeout = 120000;
    std::int32_t LogLines = 0;
    std::string LogFile;
    std::string dontlog = "*.bmp;*.gif;*.jpg";
    bool disableupdatecheck = false;
    std::string Font_Title = "<font face=\"Verdana\" size=5 color=#ffffff>";
    std::string Font_Header = "<font face=\"Verdana\" size=3 color=#000000>";
    std::string Font_Listing = "<font face=\"Verdana\" size=1 color=#000000>";
    std::string Font_Body = "<font face=\"Verdana\" size=2 color=#000000>";
    std::string Color_Title = "#000000";
    std::string Color_Header = "#cccccc";
    std::string Color_Listing = "#ffffff";
    std::string Color_Body = "#ffffff";
    std::string Background = "#efefef";
    bool previewpictures = false;
    std::int32_t thumbwidth = 180;
    std::int32_t thumbheight = 180;
    std::string style_button = "color:#050; font: bold 84% Verdana,sans-serif; background-color:#fed; "
                               "border:1px solid; border-color: #696 #363 #363 #696;";
    std::string allowedfiles;
    std::string deniedfiles = "*.EXE;*.DLL";
    std::string mimelist;
    // HTTPS on the server's port; empty certificate and key files mean a self-signed pair made in
    // the data folder.
    bool https = false;
    std::string certfile;
    std::string keyfile;
    // The host (or host:port) that links made in the control panel name; empty means this
    // computer's first network address and the server's port.
    std::string publicaddress;
};

void SettingsInit(); // all fields hold their defaults
void SettingsFree();

// Folders end with "/".
void SetMainpath(const std::string &path);
std::string GetMainpath();
void SetAppFolder(const std::string &path);
std::string GetAppFolder();

// Where the data folder is: the generic data location + "Quillfen/" ($XDG_DATA_HOME, else
// ~/.local/share); known before start-up, so one start can find another on the same folder.
std::string DataFolderLocation();

// Preparing the folders at start-up: data folder (created 0700), application folder of
// `programFile`, the launch debug lines, the move of an old "Settings.List" from the application
// folder (with its 2 s pause), the copy of "icon-cache", then SettingsLoad.
void PrepareFolders(const std::string &programFile);

void SettingsLoad(const std::string &fileName); // also loads the MIME table
void SettingsSave(const std::string &fileName); // also writes "mimelisting.lst"; throws on failure

// One read operation per field; each takes the lock and returns a copy.
std::string SettingsServerName();
std::string SettingsLogoFile();
bool SettingsStartOnStartup();
bool SettingsMinimizeOnStart();
std::int32_t SettingsPort();
std::int32_t SettingsSessionTimeout();
std::int32_t SettingsLogLines();
std::string SettingsLogFile();
bool SettingsDisableUpdateCheck();
std::string SettingsFontTitle();
std::string SettingsFontHeader();
std::string SettingsFontListing();
std::string SettingsFontBody();
std::string SettingsColorTitle();
std::string SettingsColorHeader();
std::string SettingsColorListing();
std::string SettingsColorBody();
std::string SettingsBackground();
bool SettingsPreviewPictures();
std::int32_t SettingsThumbWidth();
std::int32_t SettingsThumbHeight();
std::string SettingsStyleButton();
bool SettingsHttps();
std::string SettingsCertFile();
std::string SettingsKeyFile();
std::string SettingsPublicAddress();

// For the settings dialog: all values at once, and their replacement (under the lock).
TSettingsValues SettingsGetAll();
void SettingsSetAll(const TSettingsValues &values);

// Allowed masks first, then denied masks, each compared with MaskedName(path).
bool SettingsFileAllowed(const std::string &path);
bool SettingsDontLog(const std::string &path);
std::string SettingsMimeType(const std::string &extension);
