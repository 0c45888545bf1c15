#pragma once

// Identifiers of the program's resources and dialog controls; read by the resource compiler
// and the C++ code alike, so plain macros only.

#define IDI_APPLICATION_ICON 128
#define IDI_PADLOCK 130
#define IDI_INFORMATION_ICON 131
#define IDI_WINDOWS_LOGO 132
#define IDI_MAC_LOGO 133
#define IDI_LINUX_LOGO 134
#define IDI_UPDATE_ARROWS 135

#define IDD_ABOUT 101
#define IDD_CONFIGURE 102
#define IDD_UPDATE 103

// About
#define IDC_MAKER_LINK 1000
#define IDC_DONATE 1001
#define IDC_ABOUT_VERSION 1002
#define IDC_MAKER_LINE 1003
#define IDC_ABOUT_NAME 1004
#define IDC_KEY_CODE 1024

// Configure
#define IDC_PIN_EDIT 1005
#define IDC_PIN_HINT 1006
#define IDC_LINK_TEXT 1012
#define IDC_LINK_IMAGE 1013
#define IDC_LINK_FILE 1014
#define IDC_LINK_POINTER 1015
#define IDC_LINK_KEYBOARD 1016
#define IDC_INPUT_GROUP 1017
#define IDC_CLIPBOARD_GROUP 1018
#define IDC_PEERS_EDIT 1019
#define IDC_PEER_STATUS 1020
#define IDC_SHORT_PIN_WARNING 1021
#define IDC_HINT_ICON 1022
#define IDC_LINK_UNVERIFIED 1025
#define IDC_TRUST_STATUS 1026

// About and Software Update
#define IDC_DIALOG_ICON 1023

// Software Update
#define IDC_NEW_VERSION 1008
#define IDC_RUNNING_VERSION 1009
#define IDC_RELEASE_NOTES 1010
#define IDC_INSTALL_UPDATE 1011
