-- A player's deletion removes every history line it sent or received while
-- the world waits for it; without these it reads the whole history.
CREATE INDEX chat_sender ON chat_history (sender_id);
CREATE INDEX chat_recipient ON chat_history (recipient_id);
