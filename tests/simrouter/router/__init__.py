"""Router state and policy: instances, sessions, login, subscriptions, routing."""
