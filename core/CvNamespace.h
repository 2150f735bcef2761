// The XML namespaces of the server's WebDAV answers and of the bodies sent to
// it: WebDAV's own (prefix "D") and the server's (prefix "cv").
#pragma once

inline constexpr const char DavNamespaceUri[] = "DAV:";
inline constexpr const char CvNamespaceUri[] = "urn:corvane:cv";
