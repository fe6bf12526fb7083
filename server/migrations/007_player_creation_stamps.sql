-- A stamp drawn when a player's row is made. Ids come back while the world
-- runs, so an id alone may name another character than it did a while ago;
-- whatever remembers a character (a login's list) remembers its stamp too
-- and finds it again only if the row is still the same. Rows made before
-- carry 0; every new one draws a random 64-bit value.
ALTER TABLE players ADD COLUMN creation_stamp INTEGER NOT NULL DEFAULT 0;
