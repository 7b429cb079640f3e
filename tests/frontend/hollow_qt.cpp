// Stands in for a Qt Widgets library that lacks everything the window
// module needs.
int hollow_qt_marker = 0;
