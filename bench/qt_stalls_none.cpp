// A build without the Qt toolkit has no Qt figure: the report says so.
void RegisterQtStalls() {}
