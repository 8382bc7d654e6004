"""The protocol of the Salesforce stand-in, one module per endpoint family: soap (partner login),
oauth (token endpoint), rest (Account records) and control (what tests switch and read back);
org holds the ids, records and sessions they share."""
