// The names that the add-in, the host, the tools and the simulated server must
// spell alike: the settings key and its value names, the server's servlet
// paths and XML namespaces, the English keys of the add-in's special folders
// and the debug viewer's caption. Each is defined here once.
#pragma once

#include <string_view>

// --- Settings ------------------------------------------------------------------

// The settings key below the current user's (and the local machine's) hive.
inline constexpr std::string_view kSettingsKey = "Software\\Halden\\cvlink";

// Value names of the settings key.
inline constexpr std::string_view kRegUserName = "username";              // server login
inline constexpr std::string_view kRegPassword = "password";              // server password, protected
inline constexpr std::string_view kRegServer = "cvip";                    // server base address (URL)
inline constexpr std::string_view kRegUseProxy = "useproxy";              // "y" switches the proxy on
inline constexpr std::string_view kRegProxyUrl = "proxyurl";              // proxy server
inline constexpr std::string_view kRegProxyUserName = "proxyusername";    // proxy user
inline constexpr std::string_view kRegProxyPassword = "proxypassword";    // proxy password, protected
inline constexpr std::string_view kRegUpdateServer = "updateserver";      // copied from the machine key
inline constexpr std::string_view kRegAbortSubmit = "abortsubmit";        // "n" keeps submissions
inline constexpr std::string_view kRegLastSyncFolder = "lastsyncfolder";  // stamp of the folder-tree fetch

// Subkey of the settings key that holds the directory cache.
inline constexpr std::string_view kRegGroupUserKey = "groupuser";

// --- Server ----------------------------------------------------------------------

// Servlet paths below the server address (no leading "/": the request path
// is appended to the address's own path).
inline constexpr char kFoldersServlet[] = "servlet/webdav.folders";
inline constexpr char kCalendarServlet[] = "servlet/webdav.calendar";
inline constexpr char kTasksServlet[] = "servlet/webdav.tasks";
inline constexpr char kContactsServlet[] = "servlet/webdav.contacts";
inline constexpr char kGroupUserServlet[] = "servlet/webdav.groupuser";
inline constexpr char kAttachmentsServlet[] = "servlet/webdav.attachments";
inline constexpr char kFreeBusyServlet[] = "servlet/webdav.freebusy";
// The XML-RPC endpoint of the password-change and mail-rule requests.
inline constexpr char kXmlRpcServlet[] = "cvadmin/ServletServer";

// The fixed last segment of every change request's path below its servlet.
inline constexpr char kChangeRequestName[] = "foo.xml";

// XML namespaces of the WebDAV bodies: WebDAV's own (prefix "D") and the
// server's (prefix "cv").
inline constexpr char DavNamespaceUri[] = "DAV:";
inline constexpr char CvNamespaceUri[] = "urn:corvane:cv";

// --- Special folders -----------------------------------------------------------------

// English keys of the add-in's own folders; the folders carry their
// translations.
inline constexpr char kSystemFoldersName[] = "CV System Folders";
inline constexpr char kGlobalAddressbookName[] = "CV Global Addressbook";
inline constexpr char kSharedAddressbookName[] = "Shared Addressbook";
inline constexpr char kPublicFoldersName[] = "CV Public Folders";
inline constexpr char kSharedFoldersName[] = "CV Shared Folders";
inline constexpr const char* kSpecialFolderNames[] = {kSystemFoldersName, kGlobalAddressbookName,
                                                      kSharedAddressbookName, kPublicFoldersName, kSharedFoldersName};

// --- Debug viewer ------------------------------------------------------------------------

// The caption of the debug viewer's window, by which the add-in finds it.
inline constexpr char kDebugViewerCaption[] = " CVlink Debugging Viewer";
