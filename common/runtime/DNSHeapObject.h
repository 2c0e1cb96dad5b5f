// Empty base shared by the classes of the name resolver (the resolver, its
// query entries, host entries and message classes), so that the module's
// objects can be told apart as one family. No data, no behaviour.
#pragma once

class DNSHeapObject {};
